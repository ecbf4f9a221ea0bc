// Prints, in virtual time, how long one main-loop pass of each screen takes against the SPI wire time
// of its bytes, and the latency from a key event to the last pixel of the changed value.
#include <cstdio>

#include "generator_settings.h"
#include "sim/firmware/harness.h"
#include "sim/firmware/glyphs.h"

using namespace sim;

namespace {

// A pass starts with the title's first cell: a column window starting at `title_x`, rows 10..41.
struct Pass {
    Tick start, end;
    uint64_t bytes;
};

std::vector<Pass> passes(int title_x) {
    std::vector<Pass> out;
    const auto log = board().panel.log();
    Tick start = 0;
    uint64_t bytes = 0;
    bool open = false;
    for (size_t i = 0; i + 1 < log.size(); ++i) {
        const auto& e = log[i];
        const auto& n = log[i + 1];
        const bool title = e.command == 0x2A && e.stored == 4 && (e.data[0] << 8 | e.data[1]) == title_x &&
                           n.command == 0x2B && n.stored == 4 && (n.data[0] << 8 | n.data[1]) == 10;
        if (title) {
            if (open) out.push_back({start, e.time, bytes});
            start = e.time;
            bytes = 0;
            open = true;
        }
        bytes += 1 + e.data_bytes;
    }
    return out;
}

void report(const char* screen, int title_x) {
    board().panel.clear_log();
    run_for(ms(600));
    auto p = passes(title_x);
    if (p.size() < 2) {
        std::printf("%s: no complete pass seen\n", screen);
        return;
    }
    const Pass& q = p[p.size() - 1];
    const double pass_ms = seconds(q.end - q.start) * 1e3;
    const double wire_ms = seconds(q.bytes * 16) * 1e3;
    std::printf("%-4s screen: pass %.3f ms, %llu bytes, wire time %.3f ms, pass / wire = %.3f\n", screen,
                pass_ms, static_cast<unsigned long long>(q.bytes), wire_ms, pass_ms / wire_ms);
}

} // namespace

int main() {
    power_on();
    run_for(ms(1500));
    report("DDS", 0);

    // Key to screen: R on the frequency field; from the action to the new value complete on the glass.
    press(Key::MENU2, ms(100));
    run_for(ms(400));
    key_down(Key::R);
    run_for(ms(100));
    key_up(Key::R);
    while (frequency1 == 1000)
        run_for(us(20));
    const Tick event = now();
    while (firmware_text(board().panel).read(112, 90, 112).text != " 1001Hz")
        run_for(us(20));
    std::printf("key event to last pixel of the new frequency: %.3f ms (20 us resolution)\n",
                seconds(now() - event) * 1e3);

    press(Key::MENU1, ms(100));
    run_for(ms(400));
    report("PWM", 10);
    return 0;
}
