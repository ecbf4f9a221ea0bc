// Speed of the simulated board running the whole firmware: virtual seconds per wall second, register
// accesses per wall second, and the work done (bus accesses, panel bytes, DAC samples), for
//   (a) power-on, then 2 s of the DDS screen redrawing flat out with the DAC at 100 000 samples/s;
//   (b) the frequency raised to 10 000 Hz through the keys, then 2 s at 1 000 000 samples/s.
// A fingerprint of the results follows (panel glass and counters, DAC and PWM measurements, virtual
// time and access counts): it must not change when only the simulator's speed changes.
//
// Instruction counts (valgrind --tool=callgrind) of a phase are exact as the difference of two runs
// that differ only in its length, without the fingerprint work:
//   bench_board_speed [a=SECONDS] [b=SECONDS] [quiet]      (defaults a=2 b=2; b=0 skips (b))
// e.g. "a=2 b=0 quiet" minus "a=1 b=0 quiet" is one virtual second of (a).
// scripts/bench-instructions does that for both phases, side by side with a base commit built in a
// worktree of its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "generator_settings.h"
#include "sim/firmware/harness.h"

namespace {

using namespace sim;

struct Work {
    Tick time;
    uint64_t accesses, panel_bytes, samples;
    static Work now() {
        return {sim::now(), machine().accesses(), board().panel.bytes_total(), board().dac_probe().count()};
    }
};

uint64_t fnv(uint64_t h, const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;

bool g_quiet = false;

// Runs `d` of virtual time as one measured phase and prints its figures.
void phase(const char* name, const char* what, Tick d) {
    const Work w0 = Work::now();
    const auto c0 = std::chrono::steady_clock::now();
    run_for(d);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    const Work w1 = Work::now();
    const double virt = seconds(w1.time - w0.time);
    const uint64_t acc = w1.accesses - w0.accesses, bytes = w1.panel_bytes - w0.panel_bytes,
                   samples = w1.samples - w0.samples;
    std::printf("(%s) %s\n", name, what);
    std::printf("    %.3f virtual s in %.3f wall s: %.2f virtual s per wall s\n", virt, wall, virt / wall);
    std::printf("    %llu bus accesses (%.1f M per wall s), %llu panel bytes, %llu DAC samples\n",
                static_cast<unsigned long long>(acc), static_cast<double>(acc) / wall / 1e6,
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(samples));
    if (g_quiet) return;

    // The outputs over the phase.
    const auto m = board().dac_probe().measure(w0.time, w1.time);
    uint64_t h = kFnvBasis;
    for (const auto& s : board().dac_probe().samples(w0.time, w1.time)) {
        h = fnv(h, &s.t, sizeof s.t);
        h = fnv(h, &s.code, sizeof s.code);
    }
    const auto p = board().pwm_probe().measure(w0.time, w1.time);
    std::printf(
        "    fingerprint: DAC %zu samples at %.3f/s, pattern %zu, %.6f Hz, codes %u..%u, spacing %llu..%llu,"
        " hash %016llx\n",
        m.samples, m.sample_rate, m.pattern, m.frequency, unsigned{m.code_min}, unsigned{m.code_max},
        static_cast<unsigned long long>(m.min_spacing), static_cast<unsigned long long>(m.max_spacing),
        static_cast<unsigned long long>(h));
    std::printf("    fingerprint: PWM %llu rising, %.6f Hz, duty %.6f %%\n",
                static_cast<unsigned long long>(p.rising), p.frequency, p.duty);
}

void fingerprint() {
    if (g_quiet) return;
    const Panel& panel = board().panel;
    const Panel::Glass& g = panel.glass();
    std::printf("fingerprint: at %llu ticks, %llu bus accesses, glass %016llx\n",
                static_cast<unsigned long long>(now()), static_cast<unsigned long long>(machine().accesses()),
                static_cast<unsigned long long>(fnv(kFnvBasis, g.data(), g.size())));
    std::printf(
        "fingerprint: panel %llu bytes, %llu pixels, %llu commands, %llu violations; %llu samples;"
        " %llu TIM3 updates; %llu TIM17 interrupts, %llu DMA interrupts, %llu SysTicks\n",
        static_cast<unsigned long long>(panel.bytes_total()),
        static_cast<unsigned long long>(panel.pixels_total()),
        static_cast<unsigned long long>(panel.commands_total()),
        static_cast<unsigned long long>(panel.violations()),
        static_cast<unsigned long long>(board().dac_probe().count()),
        static_cast<unsigned long long>(board().tim3.update_events()),
        static_cast<unsigned long long>(machine().system().exceptions_taken(kExcIrq0 + facts::kTim17.irq)),
        static_cast<unsigned long long>(machine().system().exceptions_taken(kExcIrq0 + DMA1_Channel2_3_IRQn)),
        static_cast<unsigned long long>(machine().system().exceptions_taken(kExcSysTick)));
}

} // namespace

int main(int argc, char** argv) {
    double a_seconds = 2, b_seconds = 2;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "a=", 2) == 0)
            a_seconds = std::atof(argv[i] + 2);
        else if (std::strncmp(argv[i], "b=", 2) == 0)
            b_seconds = std::atof(argv[i] + 2);
        else if (std::strcmp(argv[i], "quiet") == 0)
            g_quiet = true;
        else {
            std::fprintf(stderr, "usage: %s [a=SECONDS] [b=SECONDS] [quiet]\n", argv[0]);
            return 2;
        }
    }

    const auto c0 = std::chrono::steady_clock::now();
    power_on();
    if (!run_until_holds([] { return board().dma1.enabled(3); }, ms(3000))) {
        std::fprintf(stderr, "the DAC stream did not start\n");
        return 1;
    }
    const double boot_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    std::printf(
        "power-on until the DAC stream runs: %.3f virtual s in %.3f wall s: %.2f virtual s per wall s\n",
        seconds(now()), boot_wall, seconds(now()) / boot_wall);
    phase("a", "DDS screen redrawing flat out, 100 000 samples/s", ms(a_seconds * 1000));

    if (b_seconds > 0) {
        press(Key::MENU2, ms(100)); // the frequency field
        run_for(ms(400));
        frequency1 = 9999;
        press(Key::R, ms(100)); // 10 000 Hz: 1 000 000 samples/s
        run_for(ms(400));
        if (frequency1 != 10000) {
            std::fprintf(stderr, "the frequency did not reach 10000 Hz (%u)\n",
                         static_cast<unsigned>(frequency1));
            return 1;
        }
        phase("b", "DDS screen redrawing flat out, 1 000 000 samples/s", ms(b_seconds * 1000));
    }
    fingerprint();
    return 0;
}
