// Model of the 240 x 240 TFT panel and its ST7789-type controller on a write-only 4-wire SPI link.
//
// The controller holds a 240 column x 320 row RGB565 frame memory; the glass shows physical rows 0..239,
// columns 0..239 of it. The board feeds the model the reset line, the data/command line and every byte
// that has finished shifting out; the model keeps the controller state, the frame memory, a bounded log
// of the commands and a count of protocol violations.
//
// Memory writes: RAMWR (2C) puts the write pointer at the window's start; pixels then fill the window
// row by row, each row from its first to its last column, under the memory access control of that
// moment. Pixels after the window is full are dropped (the pointer does not wrap), and so are pixels at
// addresses beyond the frame memory; both count as window violations. Without exchange the column
// addresses span 0..239 and the row addresses 0..319, with it the other way round.
#pragma once

#include "sim/models/link_byte.h"
#include "sim/machine/time.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sim {

class Panel {
  public:
    static constexpr int kMemColumns = 240;
    static constexpr int kMemRows = 320;
    static constexpr int kGlassWidth = 240;
    static constexpr int kGlassHeight = 240;
    using Glass = std::array<uint8_t, kGlassWidth * kGlassHeight * 3>;

    // Controller timing limits.
    static constexpr Tick kMinResetPulse = us(10); // shorter low pulses are not a reliable reset
    static constexpr Tick kResetToCommand = ms(5); // reset release or software reset until commands are taken
    static constexpr Tick kResetToCommandAwake = ms(120); // the same after a hardware reset out of sleep
    static constexpr Tick kResetToSleepOut = ms(120);     // reset until sleep out is allowed

    // Power-on / hardware-reset values of the registers the model interprets.
    static constexpr uint8_t kDefaultMadctl = 0x00;
    static constexpr uint8_t kDefaultColmod = 0x66; // 18 bits per pixel

    static constexpr std::size_t kDefaultLogCapacity = 65536;
    static constexpr std::size_t kLogDataBytes = 16; // data bytes kept per log entry (longest init entry: 14)
    static constexpr std::size_t kMessagesPerKind = 8;

    // Command codes the model interprets; every other command is accepted and logged.
    enum Command : uint8_t {
        kSwReset = 0x01,
        kSleepIn = 0x10,
        kSleepOut = 0x11,
        kInversionOff = 0x20,
        kInversionOn = 0x21,
        kDisplayOff = 0x28,
        kDisplayOn = 0x29,
        kColumnAddressSet = 0x2A,
        kRowAddressSet = 0x2B,
        kMemoryWrite = 0x2C,
        kMemoryAccessControl = 0x36,
        kPixelFormat = 0x3A,
    };

    // Memory access control bits.
    static constexpr uint8_t kMadctlMY = 0x80; // row order reversed
    static constexpr uint8_t kMadctlMX = 0x40; // column order reversed
    static constexpr uint8_t kMadctlMV = 0x20; // rows and columns exchanged
    static constexpr uint8_t kMadctlBGR = 0x08;

    enum class Violation : uint8_t {
        DcChange, // data/command level changed while a byte was queued or on the wire
        Reset,    // byte in reset or too soon after it, sleep out too soon, reset pulse too short
        Window,   // pixel after the window was full, or at an address beyond the frame memory (dropped)
        Format,   // pixel data under a pixel format the model does not take (only 16 and 18 bits)
    };
    static constexpr std::size_t kViolationKinds = 4;

    struct LogEntry {
        enum class Kind : uint8_t { Command, ResetLow, ResetHigh };
        Kind kind = Kind::Command;
        uint8_t command = 0;
        uint8_t stored = 0;      // data bytes kept in data[] (none for a memory write)
        Tick time = 0;           // last bit of the command byte, or the reset edge
        uint64_t data_bytes = 0; // data bytes that followed the command (pixel bytes for a memory write)
        std::array<uint8_t, kLogDataBytes> data{};

        std::span<const uint8_t> bytes() const { return {data.data(), stored}; }
    };

    struct Window {
        uint16_t xs, xe, ys, ye;
        bool operator==(const Window&) const = default;
    };

    explicit Panel(std::size_t log_capacity = kDefaultLogCapacity);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // --- wiring -----------------------------------------------------------------------------------
    // Calls arrive in time order. A line change at time t arrives after every byte whose last bit is
    // at or before t; a byte still in flight at t arrives after the change, and takes the new level.
    // A change that arrives before a byte and is later than the byte's queueing counts as a change
    // while the byte was in flight. A call that breaks this order throws std::logic_error.
    void reset_line(bool level, Tick t); // low: held in reset (the power-on level)
    void dc_line(bool level, Tick t);    // high: data, low: command
    // A byte has finished shifting out: written into the transmit queue at `queued`, last bit at
    // `last_bit`, where the controller samples the data/command line. (Inline: the common case, a
    // 16-bit pixel byte on an orderly link, is the panel's hot path.)
    void spi_byte(uint8_t byte, Tick queued, Tick last_bit) {
        // One test: calls in order, no line change since the byte was queued, and not in or just after
        // reset (in reset the controller is never ready).
        if ((queued > last_bit) | (last_bit < byte_floor_) | (lines_changed_at_ > queued)) [[unlikely]] {
            screened_byte(byte, queued, last_bit);
            return;
        }
        last_byte_time_ = byte_floor_ = last_bit; // (last_bit is at or after the ready time)
        ++bytes_total_;
        if (pixels16_) [[likely]] {
            ++current_log_->data_bytes;
            if (pixel_phase_ == 0) {
                pixel_bytes_[0] = byte;
                pixel_phase_ = 1;
            } else {
                pixel_phase_ = 0;
                put_pixel(static_cast<uint16_t>(pixel_bytes_[0] << 8 | byte), last_bit);
            }
            return;
        }
        dispatch(byte, last_bit);
    }
    // The bytes of a run, oldest first, as if each went to spi_byte() in turn. They come as a serial
    // link delivers them: each queued no earlier, and with its last bit later, than the one before.
    void spi_bytes(std::span<const LinkByte> bytes);

    // --- picture ----------------------------------------------------------------------------------
    // Visible area (physical rows 0..239, columns 0..239) as RGB888, row by row, pixel (column, row) at
    // offset (row * 240 + column) * 3; black while in reset, asleep or off. The glass shows the memory's
    // true colours with inversion on and their bitwise inverse with it off; the BGR bit swaps red and
    // blue. glass() recomputes only after a change.
    const Glass& glass() const;
    uint32_t glass_rgb(int x, int y) const; // 0xRRGGBB
    uint16_t memory_pixel(int column, int row) const;
    static uint32_t rgb565_to_rgb888(uint16_t v);

    // --- state ------------------------------------------------------------------------------------
    bool in_reset() const { return in_reset_; }
    bool asleep() const { return asleep_; }
    bool display_on() const { return display_on_; }
    bool inverted() const { return inverted_; }
    uint8_t madctl() const { return madctl_; }
    uint8_t colmod() const { return colmod_; }
    Window window() const { return window_; }
    Tick last_command_time() const { return last_command_time_; }                 // kNever before any
    Tick reset_release_time() const { return reset_release_time_; }               // kNever before any
    Tick first_command_after_reset() const { return first_command_after_reset_; } // kNever before any

    // --- log and counters -------------------------------------------------------------------------
    std::vector<LogEntry> log() const; // oldest first
    std::size_t log_size() const { return log_.size(); }
    const LogEntry& log_entry(std::size_t i) const;       // 0 is the oldest kept entry
    uint64_t log_dropped() const { return log_dropped_; } // entries overwritten by the ring
    void clear_log();
    uint64_t commands_total() const { return commands_total_; }
    uint64_t pixels_total() const { return pixels_total_; } // pixels received, stored or not
    uint64_t bytes_total() const { return bytes_total_; }

    // --- violations -------------------------------------------------------------------------------
    uint64_t violations() const;
    uint64_t violations(Violation kind) const { return violation_counts_[static_cast<std::size_t>(kind)]; }
    uint64_t dc_violations() const { return violations(Violation::DcChange); }
    uint64_t reset_violations() const { return violations(Violation::Reset); }
    uint64_t window_violations() const { return violations(Violation::Window); }
    // The first kMessagesPerKind of each kind, in time order: "<time> ms: <kind>: <text>".
    std::vector<std::string> violation_messages() const;

  private:
    enum class Phase : uint8_t { Idle, Params, Pixels };
    struct Message {
        Tick time;
        Violation kind;
        std::string text;
    };

    void update_guards();
    void hardware_reset();
    void software_reset(Tick t);
    void screened_byte(uint8_t byte, Tick queued, Tick last_bit);
    void dispatch(uint8_t byte, Tick t);
    void command(uint8_t code, Tick t);
    void parameter(uint8_t byte, Tick t);
    void pixel_byte(uint8_t byte, Tick t);
    void put_pixel(uint16_t v, Tick t) {
        ++pixels_total_;
        if (!room_) [[unlikely]] {
            pixel_rejected(t, "after the window was full");
            return;
        }
        if (x_ < x_limit_ && y_ < y_limit_) [[likely]] {
            memory_[static_cast<std::size_t>(index_)] = v;
            glass_dirty_ = true;
        } else {
            pixel_rejected(t, "beyond the frame memory");
        }
        if (x_ != window_.xe) {
            ++x_;
            index_ += step_x_;
        } else {
            next_row();
        }
    }
    void next_row();
    void put_pixels(const LinkByte* bytes, std::size_t pixels);
    static void in_link_order(const LinkByte* begin, const LinkByte* end);
    void start_memory_write(Tick t);
    void pixel_rejected(Tick t, const char* why);
    void violation(Violation kind, Tick t, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void log_push(LogEntry::Kind kind, uint8_t code, Tick t);
    [[noreturn]] static void order_error(const char* what, Tick t, Tick previous);

    // Frame memory, physical order: index row * kMemColumns + column.
    std::vector<uint16_t> memory_;
    std::unique_ptr<Glass> glass_;
    mutable bool glass_dirty_ = true;

    // Lines.
    bool in_reset_ = true;
    bool dc_level_ = false;
    Tick dc_changed_at_ = 0;
    Tick reset_changed_at_ = 0;
    Tick reset_asserted_at_ = 0;
    bool reset_while_awake_ = false;
    Tick ready_at_ = 0; // commands are taken from here on
    Tick sleep_out_allowed_at_ = 0;
    Tick last_byte_time_ = 0;
    // What the common case of spi_byte() tests, kept by update_guards() whenever a part changes:
    // the later line change, the later of the last byte and the ready time, and whether data bytes
    // are 16-bit pixels (data level, a memory write, pixel format 16 bits).
    Tick lines_changed_at_ = 0, byte_floor_ = 0;
    bool pixels16_ = false;

    // Controller registers.
    bool asleep_ = true;
    bool display_on_ = false;
    bool inverted_ = false;
    uint8_t madctl_ = kDefaultMadctl;
    uint8_t colmod_ = kDefaultColmod;
    Window window_{};

    // Command decoding.
    Phase phase_ = Phase::Idle;
    uint8_t command_ = 0;
    uint8_t param_index_ = 0;
    std::array<uint8_t, 4> params_{};

    // Memory write pointer: address (x_, y_) and its physical index; the index steps by step_x_ along
    // a row of the window and is recomputed from base_, step_x_ and step_y_ at each new row.
    bool room_ = false; // the window has room for another pixel
    bool burst_reported_ = false;
    uint8_t pixel_phase_ = 0;
    uint8_t bytes_per_pixel_ = 2;
    std::array<uint8_t, 2> pixel_bytes_{};
    uint16_t x_ = 0, y_ = 0;
    uint16_t x_limit_ = kMemColumns, y_limit_ = kMemRows;
    std::ptrdiff_t index_ = 0, base_ = 0, step_x_ = 1, step_y_ = kMemColumns;

    // Log ring.
    std::vector<LogEntry> log_;
    std::size_t log_capacity_;
    std::size_t log_head_ = 0; // slot of the oldest entry once the ring is full
    uint64_t log_dropped_ = 0;
    LogEntry unlogged_;                  // takes data bytes no kept entry belongs to
    LogEntry* current_log_ = &unlogged_; // entry of the command the data bytes belong to

    // Counters.
    uint64_t commands_total_ = 0;
    uint64_t pixels_total_ = 0;
    uint64_t bytes_total_ = 0;
    Tick last_command_time_ = kNever;
    Tick reset_release_time_ = kNever;
    Tick first_command_after_reset_ = kNever;
    std::array<uint64_t, kViolationKinds> violation_counts_{};
    std::array<std::size_t, kViolationKinds> message_counts_{};
    std::vector<Message> messages_;
};

} // namespace sim
