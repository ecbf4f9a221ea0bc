// Figures of the chip image, measured on the emulated Cortex-M0 (its instructions' cycle counts):
// one Wave_Buffer_Fill, the longest key-scan interrupt, one main-loop pass of each screen against
// the time its SPI bytes take on the wire, the stack's high-water mark, and the runner's own speed.
//
//   bench_chip_figures [image.elf]     (default: the image built for the emulator in this build tree)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "emu/arm_cpu.h"

namespace {

using sim::Key;
using sim::ms;
using sim::Tick;

constexpr int kExcTim17 = sim::kExcIrq0 + sim::facts::kTim17.irq,
              kExcDma = sim::kExcIrq0 + DMA1_Channel2_3_IRQn;
constexpr Tick kSpiByteTicks = 16; // 8 bits at 24 MHz

struct Stat {
    uint64_t n = 0, min = ~uint64_t{0}, max = 0, sum = 0;
    void add(uint64_t v) {
        ++n;
        min = std::min(min, v);
        max = std::max(max, v);
        sum += v;
    }
    double mean() const { return n ? static_cast<double>(sum) / static_cast<double>(n) : 0.0; }
};

struct Pass {
    Stat ticks, instructions, bytes;
};

double us_of(double ticks) {
    return ticks / 48.0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string elf = argc > 1 ? argv[1] : SIGGEN_CHIP_ELF;
    emu::ArmCpu cpu(elf);

    // Which screen the figures go to; set by the script below.
    int screen = 0;
    Stat fill_own, fill_cycles, fill_total;
    // The deepest stack pointers seen: at an exception frame (and which exception), at a fill's entry.
    uint32_t low_frame = ~0u, low_fill_sp = ~0u;
    int low_frame_exc = 0;
    Stat scan_own[2], scan_cycles[2], scan_ticks[2], systick_ticks, dma_ticks;
    Pass pass[2];
    bool passes_on = false;
    cpu.watch_calls("Wave_Buffer_Fill", [&](const emu::CallRecord& r) {
        fill_own.add(r.own);
        fill_cycles.add(r.own_cycles);
        fill_total.add(r.instructions);
        low_fill_sp = std::min(low_fill_sp, r.sp);
    });
    cpu.watch_calls("Show_DDS_Screen", [&](const emu::CallRecord& r) {
        if (!passes_on || r.depth) return;
        pass[0].ticks.add(r.ticks);
        pass[0].instructions.add(r.instructions);
        pass[0].bytes.add(r.spi_bytes);
    });
    cpu.watch_calls("Show_PWM_Screen", [&](const emu::CallRecord& r) {
        if (!passes_on || r.depth) return;
        pass[1].ticks.add(r.ticks);
        pass[1].instructions.add(r.instructions);
        pass[1].bytes.add(r.spi_bytes);
    });
    cpu.on_exception_return = [&](const emu::ExceptionRecord& r) {
        if (r.frame < low_frame) low_frame = r.frame, low_frame_exc = r.exc;
        if (r.exc == kExcTim17) {
            scan_own[screen].add(r.own);
            scan_cycles[screen].add(r.own_cycles);
            scan_ticks[screen].add(r.ticks);
        } else if (r.exc == sim::kExcSysTick) {
            systick_ticks.add(r.ticks);
        } else if (r.exc == kExcDma) {
            dma_ticks.add(r.ticks);
        }
    };

    cpu.power_on();
    auto click = [&](Key k) {
        cpu.press(k, ms(100));
        cpu.run_for(ms(400));
    };
    using Clock = std::chrono::steady_clock;
    struct Speed {
        double virt = 0, wall = 0;
        uint64_t instructions = 0;
    } speed[2];
    auto redraw = [&](int s, Tick d) {
        const auto w0 = Clock::now();
        const uint64_t i0 = cpu.counters().instructions;
        const Tick t0 = cpu.now();
        passes_on = true;
        cpu.run_for(d);
        passes_on = false;
        speed[s].virt += sim::seconds(cpu.now() - t0);
        speed[s].wall += std::chrono::duration<double>(Clock::now() - w0).count();
        speed[s].instructions += cpu.counters().instructions - i0;
    };

    // DDS screen: every field edited, every wave type, a long press of each kind.
    cpu.run_for(ms(1600));
    redraw(0, ms(2000));
    for (int i = 0; i < 5; ++i)
        click(Key::R); // through all five wave types
    click(Key::MENU2);
    click(Key::R);
    cpu.press(Key::R, ms(1500)); // frequency, long press: repeats every scan
    cpu.run_for(ms(400));
    cpu.press(Key::L, ms(1500));
    cpu.run_for(ms(400));
    click(Key::MENU2);
    for (int i = 0; i < 3; ++i)
        click(Key::R); // amplitude
    click(Key::MENU2);
    for (int i = 0; i < 3; ++i)
        click(Key::L); // offset
    cpu.press(Key::L, ms(1500));
    cpu.run_for(ms(400));
    // PWM screen.
    click(Key::MENU1);
    screen = 1;
    redraw(1, ms(2000));
    click(Key::R);
    cpu.press(Key::R, ms(1500));
    cpu.run_for(ms(400));
    click(Key::MENU2);
    for (int i = 0; i < 3; ++i)
        click(Key::L);
    click(Key::MENU1);
    screen = 0;
    cpu.run_for(ms(600));

    std::printf("chip figures of %s (emulated Cortex-M0 at 48 MHz, zero-wait-state cycle counts)\n",
                elf.c_str());
    std::printf("  firmware in its fatal stop: %s\n", cpu.fatal_stop() ? "YES" : "no");
    std::printf(
        "  Wave_Buffer_Fill: %llu calls, %llu..%llu instructions, %llu..%llu cycles (%.0f us at most), "
        "interrupts included at most %llu instructions\n",
        static_cast<unsigned long long>(fill_own.n), static_cast<unsigned long long>(fill_own.min),
        static_cast<unsigned long long>(fill_own.max), static_cast<unsigned long long>(fill_cycles.min),
        static_cast<unsigned long long>(fill_cycles.max), us_of(static_cast<double>(fill_cycles.max)),
        static_cast<unsigned long long>(fill_total.max));
    const char* names[2] = {"DDS", "PWM"};
    for (int s = 0; s < 2; ++s)
        std::printf("  key-scan interrupt (TIM17) on the %s screen: %llu taken, longest %llu instructions "
                    "(%llu cycles) of its own, "
                    "%.1f us entry to return (%.2f of the 1 ms tick); typical %.0f instructions\n",
                    names[s], static_cast<unsigned long long>(scan_own[s].n),
                    static_cast<unsigned long long>(scan_own[s].max),
                    static_cast<unsigned long long>(scan_cycles[s].max),
                    us_of(static_cast<double>(scan_ticks[s].max)),
                    static_cast<double>(scan_ticks[s].max) / 48000.0, scan_own[s].mean());
    std::printf("  SysTick interrupt: longest %.2f us; DMA half/complete interrupt: longest %.2f us\n",
                us_of(static_cast<double>(systick_ticks.max)), us_of(static_cast<double>(dma_ticks.max)));
    for (int s = 0; s < 2; ++s) {
        const Pass& p = pass[s];
        const double wire = p.bytes.mean() * static_cast<double>(kSpiByteTicks);
        std::printf("  main-loop pass, %s screen (%llu passes): %.2f ms, %.0f instructions, %.0f SPI bytes "
                    "= %.2f ms on the wire: %.2f x the wire time\n",
                    names[s], static_cast<unsigned long long>(p.ticks.n), p.ticks.mean() / 48000.0,
                    p.instructions.mean(), p.bytes.mean(), wire / 48000.0,
                    wire > 0 ? p.ticks.mean() / wire : 0.0);
    }
    std::printf(
        "  stack high-water mark: %u bytes below the top of RAM (1024 reserved); heap used: %u bytes\n",
        cpu.stack_peak(), cpu.heap_used());
    const uint32_t top = cpu.symbol("_estack");
    std::printf(
        "    deepest exception frame %u bytes down (exception %d); deepest Wave_Buffer_Fill entry %u bytes "
        "down\n",
        top - low_frame, low_frame_exc, top - low_fill_sp);
    for (int s = 0; s < 2; ++s)
        std::printf("  runner speed, %s screen redrawing flat out: %.1f MIPS, real-time factor %.2f\n",
                    names[s], static_cast<double>(speed[s].instructions) / speed[s].wall / 1e6,
                    speed[s].virt / speed[s].wall);
    const emu::RunCounters& c = cpu.counters();
    std::printf("  whole run: %.2f s virtual, %llu instructions, %.2f cycles each, %llu exceptions, "
                "%llu peripheral accesses, %llu polls answered by a jump\n",
                sim::seconds(cpu.now()), static_cast<unsigned long long>(c.instructions),
                c.instructions ? static_cast<double>(c.cycles) / static_cast<double>(c.instructions) : 0.0,
                static_cast<unsigned long long>(c.exceptions), static_cast<unsigned long long>(c.mmio),
                static_cast<unsigned long long>(c.wait_jumps));
    return cpu.fatal_stop() ? 1 : 0;
}
