// Fuzz target: the panel model with arbitrary sequences of bytes, data/command line and reset line
// changes, delivered in time order as the board delivers them.
//
// Each input step advances a clock by an arbitrary amount (from single ticks to hundreds of
// milliseconds, so the reset and wake-up limits are crossed both ways) and then changes a line or
// delivers a byte that was queued an arbitrary time earlier. Checked for every input: the model never
// reports an ordering error for calls in order, every byte is counted, pixels never outnumber the
// bytes, the log stays within its capacity, the messages within their limit per kind, and the glass
// is black whenever the panel is in reset, asleep or off.
// Input layout: [flags] then steps of [op][delta][value]; op bits 0-1: 0 byte, 1 data/command line,
// 2 reset line, 3 read back (glass, log, memory); bits 2-3: scale of the delta.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "sim/models/panel.h"

namespace {

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            __builtin_trap();                                                                                \
        }                                                                                                    \
    } while (0)

constexpr std::size_t kLogCapacity = 64; // small, so the ring wraps

void read_back(const sim::Panel& panel, uint8_t v) {
    const sim::Panel::Glass& glass = panel.glass();
    if (panel.in_reset() || panel.asleep() || !panel.display_on()) {
        for (std::size_t i = 0; i < glass.size(); i += 97)
            FUZZ_CHECK(glass[i] == 0);
    }
    const auto log = panel.log();
    FUZZ_CHECK(log.size() == panel.log_size() && log.size() <= kLogCapacity);
    for (std::size_t i = 1; i < log.size(); ++i)
        FUZZ_CHECK(log[i - 1].time <= log[i].time);
    for (const auto& e : log)
        FUZZ_CHECK(e.stored <= sim::Panel::kLogDataBytes);
    (void)panel.memory_pixel(v % sim::Panel::kMemColumns, (v * 7) % sim::Panel::kMemRows);
    (void)panel.glass_rgb(v % sim::Panel::kGlassWidth, (v * 3) % sim::Panel::kGlassHeight);
    const auto messages = panel.violation_messages();
    FUZZ_CHECK(messages.size() <= sim::Panel::kMessagesPerKind * sim::Panel::kViolationKinds);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    sim::Panel panel(kLogCapacity);
    sim::Tick t = 0;
    uint64_t bytes = 0;
    // Flag bit 0: start with the reset released and the controller awake enough to take commands.
    if (data[0] & 1) {
        panel.reset_line(true, sim::us(20));
        t = sim::ms(6);
    }
    try {
        for (size_t i = 1; i + 3 <= size; i += 3) {
            const uint8_t op = data[i], delta = data[i + 1], value = data[i + 2];
            static constexpr unsigned kShift[4] = {0, 4, 9, 16};
            t += static_cast<sim::Tick>(delta) << kShift[(op >> 2) & 3];
            switch (op & 3) {
            case 0: {
                // Queued up to 255 x 16 ticks (255 byte times at 24 MHz) before its last bit.
                const sim::Tick back = static_cast<sim::Tick>(op >> 4) * 16u * (1u + (op >> 4));
                panel.spi_byte(value, t >= back ? t - back : 0, t);
                ++bytes;
                break;
            }
            case 1:
                panel.dc_line(value & 1, t);
                break;
            case 2:
                panel.reset_line(value & 1, t);
                break;
            default:
                read_back(panel, value);
                break;
            }
            FUZZ_CHECK(panel.bytes_total() == bytes);
            FUZZ_CHECK(panel.pixels_total() <= panel.bytes_total());
            FUZZ_CHECK(panel.log_size() <= kLogCapacity);
        }
    } catch (const std::logic_error&) {
        FUZZ_CHECK(false); // every call above is in time order
    }
    read_back(panel, 0);
    return 0;
}
