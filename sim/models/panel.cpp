#include "sim/models/panel.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

double to_ms(Tick t) {
    return seconds(t) * 1000.0;
}

const char* kind_name(Panel::Violation kind) {
    switch (kind) {
    case Panel::Violation::DcChange:
        return "data/command";
    case Panel::Violation::Reset:
        return "reset";
    case Panel::Violation::Window:
        return "window";
    case Panel::Violation::Format:
        return "format";
    }
    return "?";
}

} // namespace

Panel::Panel(std::size_t log_capacity)
    : memory_(static_cast<std::size_t>(kMemColumns) * kMemRows, 0), glass_(std::make_unique<Glass>()),
      log_capacity_(log_capacity) {
    if (log_capacity_ == 0) throw std::invalid_argument("sim::Panel: the log needs room for one entry");
    hardware_reset();
    update_guards();
}

Panel::~Panel() = default;

void Panel::update_guards() {
    lines_changed_at_ = std::max(dc_changed_at_, reset_changed_at_);
    byte_floor_ = std::max(last_byte_time_, ready_at_);
    pixels16_ = dc_level_ && phase_ == Phase::Pixels && bytes_per_pixel_ == 2;
}

// ---------------------------------------------------------------------------------------------------
// Lines

void Panel::order_error(const char* what, Tick t, Tick previous) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "sim::Panel: %s at tick %" PRIu64 " arrived after an event at tick %" PRIu64, what, t,
                  previous);
    throw std::logic_error(text);
}

void Panel::reset_line(bool level, Tick t) {
    if (t < last_byte_time_) order_error("reset line change", t, last_byte_time_);
    if (t < reset_changed_at_) order_error("reset line change", t, reset_changed_at_);
    const bool low = !level;
    if (low == in_reset_) return;
    reset_changed_at_ = t;
    glass_dirty_ = true;
    if (low) {
        in_reset_ = true;
        reset_asserted_at_ = t;
        reset_while_awake_ = !asleep_;
        hardware_reset();
        log_push(LogEntry::Kind::ResetLow, 0, t);
        current_log_ = &unlogged_;
        update_guards();
        return;
    }
    // The controller ignores pulses under 5 us and may or may not reset on one under 10 us; the model
    // resets on every falling edge and reports any pulse under 10 us.
    in_reset_ = false;
    const Tick pulse = t - reset_asserted_at_;
    if (pulse < kMinResetPulse)
        violation(Violation::Reset, t, "reset pulse of %.3f us, shorter than %.0f us", seconds(pulse) * 1e6,
                  seconds(kMinResetPulse) * 1e6);
    reset_release_time_ = t;
    first_command_after_reset_ = kNever;
    ready_at_ = t + (reset_while_awake_ ? kResetToCommandAwake : kResetToCommand);
    sleep_out_allowed_at_ = t + kResetToSleepOut;
    log_push(LogEntry::Kind::ResetHigh, 0, t);
    current_log_ = &unlogged_;
    update_guards();
}

void Panel::dc_line(bool level, Tick t) {
    if (t < last_byte_time_) order_error("data/command line change", t, last_byte_time_);
    if (t < dc_changed_at_) order_error("data/command line change", t, dc_changed_at_);
    if (level == dc_level_) return;
    dc_level_ = level;
    dc_changed_at_ = t;
    update_guards();
}

void Panel::screened_byte(uint8_t byte, Tick queued, Tick last_bit) {
    if (queued > last_bit) order_error("byte queued", queued, last_bit);
    if (last_bit < last_byte_time_) order_error("byte", last_bit, last_byte_time_);
    if (last_bit < dc_changed_at_) order_error("byte", last_bit, dc_changed_at_);
    if (last_bit < reset_changed_at_) order_error("byte", last_bit, reset_changed_at_);
    last_byte_time_ = last_bit;
    ++bytes_total_;

    // Every change that has arrived happened before this byte's last bit; one after its queueing
    // happened while the byte was waiting or on the wire.
    if (dc_changed_at_ > queued)
        violation(Violation::DcChange, last_bit,
                  "byte 0x%02X queued at %.4f ms, last bit at %.4f ms: line changed to %s at %.4f ms", byte,
                  to_ms(queued), to_ms(last_bit), dc_level_ ? "data" : "command", to_ms(dc_changed_at_));
    if (in_reset_) {
        violation(Violation::Reset, last_bit, "byte 0x%02X while held in reset (dropped)", byte);
        update_guards();
        return;
    }
    if (last_bit < ready_at_)
        violation(Violation::Reset, last_bit,
                  "byte 0x%02X %.4f ms before the controller is ready after reset", byte,
                  to_ms(ready_at_ - last_bit));
    dispatch(byte, last_bit);
}

// Runs of 16-bit pixel bytes on an orderly link take the common case of spi_byte() a run at a time;
// anything else goes through spi_byte() one byte at a time.
void Panel::spi_bytes(std::span<const LinkByte> bytes) {
    const LinkByte* b = bytes.data();
    const LinkByte* const end = b + bytes.size();
    while (b != end) {
        if (!pixels16_) {
            spi_byte(b->value, b->queued, b->last_bit);
            ++b;
            continue;
        }
        // The orderly run: the link delivers its bytes in time order (order_of() below), so when the first
        // byte is in order and queued after the last line change, so is every one.
        const LinkByte* const first = b;
        if ((b->queued <= b->last_bit) & (b->last_bit >= byte_floor_) & (lines_changed_at_ <= b->queued)) {
            b = end;
#ifndef NDEBUG
            in_link_order(first, end);
#endif
        }
        if (b != first) {
            const Tick floor = b[-1].last_bit;
            const LinkByte* p = first;
            const auto n = static_cast<uint64_t>(b - first);
            last_byte_time_ = byte_floor_ = floor;
            bytes_total_ += n;
            current_log_->data_bytes += n;
            if (pixel_phase_ == 1) {
                pixel_phase_ = 0;
                put_pixel(static_cast<uint16_t>(pixel_bytes_[0] << 8 | p->value), p->last_bit);
                ++p;
            }
            put_pixels(p, static_cast<std::size_t>(b - p) / 2);
            if ((b - p) % 2) {
                pixel_phase_ = 1;
                pixel_bytes_[0] = b[-1].value;
            }
        }
        if (b != end) {
            spi_byte(b->value, b->queued, b->last_bit); // the byte that broke the run
            ++b;
        }
    }
}

// Debug builds: a run handed over at once is in the order a serial link delivers bytes.
void Panel::in_link_order(const LinkByte* b, const LinkByte* end) {
    for (const LinkByte* p = b + 1; p < end; ++p)
        if (p->queued < p[-1].queued || p->last_bit < p[-1].last_bit || p->queued > p->last_bit)
            order_error("byte of a run", p->last_bit, p[-1].last_bit);
}

// n pixels of two bytes each: along each row of the window as far as it lies in the frame memory
// with a tight loop, the rest as put_pixel() does it.
void Panel::put_pixels(const LinkByte* p, std::size_t n) {
    while (n) {
        if (!room_ || x_ >= x_limit_ || y_ >= y_limit_) {
            put_pixel(static_cast<uint16_t>(p[0].value << 8 | p[1].value), p[1].last_bit);
            p += 2;
            --n;
            continue;
        }
        const std::size_t row = std::min<std::size_t>(window_.xe, x_limit_ - 1u) - x_ + 1u;
        const std::size_t m = std::min(n, row);
        uint16_t* const mem = memory_.data();
        std::ptrdiff_t i = index_;
        const std::ptrdiff_t step = step_x_;
#pragma GCC unroll 4
        for (std::size_t k = 0; k < m; ++k, p += 2, i += step)
            mem[i] = static_cast<uint16_t>(p[0].value << 8 | p[1].value);
        pixels_total_ += m;
        glass_dirty_ = true;
        n -= m;
        const auto last_x = static_cast<uint16_t>(x_ + m - 1);
        if (last_x == window_.xe) {
            x_ = last_x;
            next_row();
        } else {
            x_ = static_cast<uint16_t>(last_x + 1);
            index_ = i;
        }
    }
}

void Panel::dispatch(uint8_t byte, Tick t) {
    if (!dc_level_)
        command(byte, t);
    else if (phase_ == Phase::Pixels)
        pixel_byte(byte, t);
    else
        parameter(byte, t);
    update_guards();
}

// ---------------------------------------------------------------------------------------------------
// Commands

void Panel::hardware_reset() {
    madctl_ = kDefaultMadctl;
    colmod_ = kDefaultColmod;
    software_reset(0);
    ready_at_ = kNever; // commands wait for the release of the line
    sleep_out_allowed_at_ = kNever;
}

// Registers a software reset restores; the access control and pixel format keep their values.
void Panel::software_reset(Tick t) {
    asleep_ = true;
    display_on_ = false;
    inverted_ = false;
    window_ = Window{0, kMemColumns - 1, 0, kMemRows - 1};
    phase_ = Phase::Idle;
    command_ = 0;
    param_index_ = 0;
    room_ = false;
    pixel_phase_ = 0;
    ready_at_ = t + kResetToCommand;
    sleep_out_allowed_at_ = t + kResetToSleepOut;
    glass_dirty_ = true;
}

void Panel::command(uint8_t code, Tick t) {
    ++commands_total_;
    last_command_time_ = t;
    if (first_command_after_reset_ == kNever && reset_release_time_ != kNever) first_command_after_reset_ = t;
    log_push(LogEntry::Kind::Command, code, t);
    command_ = code;
    param_index_ = 0;
    phase_ = Phase::Params;
    glass_dirty_ = true;

    switch (code) {
    case kSwReset:
        software_reset(t);
        break;
    case kSleepIn:
        asleep_ = true;
        break;
    case kSleepOut:
        if (t < sleep_out_allowed_at_)
            violation(Violation::Reset, t, "sleep out %.4f ms after reset, sooner than %.0f ms",
                      to_ms(t + kResetToSleepOut - sleep_out_allowed_at_), to_ms(kResetToSleepOut));
        asleep_ = false;
        break;
    case kInversionOff:
        inverted_ = false;
        break;
    case kInversionOn:
        inverted_ = true;
        break;
    case kDisplayOff:
        display_on_ = false;
        break;
    case kDisplayOn:
        display_on_ = true;
        break;
    case kMemoryWrite:
        start_memory_write(t);
        break;
    default:
        break;
    }
}

void Panel::parameter(uint8_t byte, Tick) {
    if (phase_ == Phase::Idle) return; // data with no command since reset
    LogEntry& e = *current_log_;
    if (e.stored < kLogDataBytes) e.data[e.stored++] = byte;
    ++e.data_bytes;

    const uint8_t i = param_index_;
    if (param_index_ < 255) ++param_index_;
    if (i < params_.size()) params_[i] = byte;
    switch (command_) {
    case kColumnAddressSet:
        if (i == 3)
            window_.xs = static_cast<uint16_t>(params_[0] << 8 | params_[1]),
            window_.xe = static_cast<uint16_t>(params_[2] << 8 | params_[3]);
        break;
    case kRowAddressSet:
        if (i == 3)
            window_.ys = static_cast<uint16_t>(params_[0] << 8 | params_[1]),
            window_.ye = static_cast<uint16_t>(params_[2] << 8 | params_[3]);
        break;
    case kMemoryAccessControl:
        if (i == 0) madctl_ = byte;
        break;
    case kPixelFormat:
        if (i == 0) colmod_ = byte;
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Memory write

// Address (x, y) goes to physical column c and row r: with MV, c = y and r = x, else c = x and r = y;
// then MX mirrors the column (239 - c) and MY the row (319 - r). The physical index r * 240 + c is
// therefore affine in x and y, so a pixel write only adds a step.
void Panel::start_memory_write(Tick) {
    phase_ = Phase::Pixels;
    const bool mv = madctl_ & kMadctlMV, mx = madctl_ & kMadctlMX, my = madctl_ & kMadctlMY;
    const std::ptrdiff_t col_step = mx ? -1 : 1;
    const std::ptrdiff_t row_step = my ? -kMemColumns : kMemColumns;
    base_ = (my ? std::ptrdiff_t{kMemRows - 1} * kMemColumns : 0) + (mx ? kMemColumns - 1 : 0);
    step_x_ = mv ? row_step : col_step;
    step_y_ = mv ? col_step : row_step;
    x_limit_ = mv ? kMemRows : kMemColumns;
    y_limit_ = mv ? kMemColumns : kMemRows;
    x_ = window_.xs;
    y_ = window_.ys;
    index_ = base_ + x_ * step_x_ + y_ * step_y_;
    room_ = window_.xs <= window_.xe && window_.ys <= window_.ye;
    burst_reported_ = false;
    pixel_phase_ = 0;
    switch (colmod_ & 0x07) {
    case 0x05:
        bytes_per_pixel_ = 2;
        break;
    case 0x06:
        bytes_per_pixel_ = 3;
        break;
    default:
        bytes_per_pixel_ = 0;
        break;
    }
}

void Panel::pixel_byte(uint8_t byte, Tick t) {
    ++current_log_->data_bytes;
    if (bytes_per_pixel_ == 2) {
        if (pixel_phase_ == 0) {
            pixel_bytes_[0] = byte;
            pixel_phase_ = 1;
            return;
        }
        pixel_phase_ = 0;
        put_pixel(static_cast<uint16_t>(pixel_bytes_[0] << 8 | byte), t);
        return;
    }
    if (bytes_per_pixel_ == 3) {
        // 18 bits: one byte per component, six significant bits each; memory keeps 5-6-5.
        if (pixel_phase_ < 2) {
            pixel_bytes_[pixel_phase_++] = byte;
            return;
        }
        pixel_phase_ = 0;
        put_pixel(
            static_cast<uint16_t>((pixel_bytes_[0] >> 3) << 11 | (pixel_bytes_[1] >> 2) << 5 | byte >> 3), t);
        return;
    }
    if (!burst_reported_) {
        burst_reported_ = true;
        violation(Violation::Format, t, "pixel data under pixel format 0x%02X (dropped)", colmod_);
    } else {
        ++violation_counts_[static_cast<std::size_t>(Violation::Format)];
    }
}

// The write pointer at the end of a row of the window: the next row, or the window is full.
void Panel::next_row() {
    if (y_ != window_.ye) {
        x_ = window_.xs;
        ++y_;
        index_ = base_ + x_ * step_x_ + y_ * step_y_;
    } else {
        room_ = false;
    }
}

void Panel::pixel_rejected(Tick t, const char* why) {
    if (burst_reported_) {
        ++violation_counts_[static_cast<std::size_t>(Violation::Window)];
        return;
    }
    burst_reported_ = true;
    violation(Violation::Window, t,
              "pixel at address (%u, %u) %s (window columns %u..%u, rows %u..%u, dropped)", unsigned{x_},
              unsigned{y_}, why, unsigned{window_.xs}, unsigned{window_.xe}, unsigned{window_.ys},
              unsigned{window_.ye});
}

// ---------------------------------------------------------------------------------------------------
// Picture

uint32_t Panel::rgb565_to_rgb888(uint16_t v) {
    const uint32_t r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
    return ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
}

uint32_t Panel::glass_rgb(int x, int y) const {
    if (x < 0 || x >= kGlassWidth || y < 0 || y >= kGlassHeight)
        throw std::out_of_range("sim::Panel::glass_rgb: outside the glass");
    if (in_reset_ || asleep_ || !display_on_) return 0;
    // This glass shows true colours with inversion on: without it every bit is inverted.
    const uint16_t m = memory_[static_cast<std::size_t>(y) * kMemColumns + static_cast<std::size_t>(x)];
    uint32_t rgb = rgb565_to_rgb888(inverted_ ? m : static_cast<uint16_t>(~m));
    if (madctl_ & kMadctlBGR) rgb = (rgb & 0x00FF00) | (rgb >> 16) | ((rgb & 0xFF) << 16);
    return rgb;
}

const Panel::Glass& Panel::glass() const {
    if (!glass_dirty_) return *glass_;
    Glass& g = *glass_;
    if (in_reset_ || asleep_ || !display_on_) {
        g.fill(0);
    } else {
        // This glass shows true colours with inversion on: without it every bit is inverted.
        const uint16_t flip = inverted_ ? 0 : 0xFFFF;
        const bool bgr = madctl_ & kMadctlBGR;
        std::size_t o = 0;
        for (std::size_t i = 0; i < std::size_t{kGlassHeight} * kMemColumns; i += kMemColumns) {
            for (std::size_t x = 0; x < kGlassWidth; ++x) {
                const uint32_t rgb = rgb565_to_rgb888(static_cast<uint16_t>(memory_[i + x] ^ flip));
                g[o++] = static_cast<uint8_t>(bgr ? rgb : rgb >> 16);
                g[o++] = static_cast<uint8_t>(rgb >> 8);
                g[o++] = static_cast<uint8_t>(bgr ? rgb >> 16 : rgb);
            }
        }
    }
    glass_dirty_ = false;
    return g;
}

uint16_t Panel::memory_pixel(int column, int row) const {
    if (column < 0 || column >= kMemColumns || row < 0 || row >= kMemRows)
        throw std::out_of_range("sim::Panel::memory_pixel: outside the frame memory");
    return memory_[static_cast<std::size_t>(row) * kMemColumns + static_cast<std::size_t>(column)];
}

// ---------------------------------------------------------------------------------------------------
// Log

void Panel::log_push(LogEntry::Kind kind, uint8_t code, Tick t) {
    LogEntry* e;
    if (log_.size() < log_capacity_) {
        e = &log_.emplace_back();
    } else {
        e = &log_[log_head_];
        *e = LogEntry{};
        log_head_ = (log_head_ + 1) % log_capacity_;
        ++log_dropped_;
    }
    e->kind = kind;
    e->command = code;
    e->time = t;
    current_log_ = e;
}

const Panel::LogEntry& Panel::log_entry(std::size_t i) const {
    if (i >= log_.size()) throw std::out_of_range("sim::Panel::log_entry: no such entry");
    return log_[(log_head_ + i) % log_.size()];
}

std::vector<Panel::LogEntry> Panel::log() const {
    std::vector<LogEntry> out;
    out.reserve(log_.size());
    for (std::size_t i = 0; i < log_.size(); ++i)
        out.push_back(log_entry(i));
    return out;
}

void Panel::clear_log() {
    log_.clear();
    log_head_ = 0;
    log_dropped_ = 0;
    current_log_ = &unlogged_; // data bytes of the command in progress are no longer logged
}

// ---------------------------------------------------------------------------------------------------
// Violations

void Panel::violation(Violation kind, Tick t, const char* format, ...) {
    const auto k = static_cast<std::size_t>(kind);
    ++violation_counts_[k];
    if (message_counts_[k] >= kMessagesPerKind) return;
    ++message_counts_[k];
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    messages_.push_back(Message{t, kind, text});
}

uint64_t Panel::violations() const {
    uint64_t n = 0;
    for (uint64_t c : violation_counts_)
        n += c;
    return n;
}

std::vector<std::string> Panel::violation_messages() const {
    std::vector<const Message*> sorted;
    for (const Message& m : messages_)
        sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Message* a, const Message* b) { return a->time < b->time; });
    std::vector<std::string> out;
    for (const Message* m : sorted) {
        char head[64];
        std::snprintf(head, sizeof head, "%.4f ms: %s: ", to_ms(m->time), kind_name(m->kind));
        out.push_back(head + m->text);
    }
    return out;
}

} // namespace sim
