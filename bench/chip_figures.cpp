// Figures of the chip image, measured on the emulated Cortex-M0 (its instructions' cycle counts):
// one Wave_Buffer_Fill, the longest key-scan interrupt against the 1 ms tick and the SysTick ticks
// lost, one main-loop pass of each screen against the time its SPI bytes take on the wire, the
// stack's high-water mark, and the runner's own speed.
//
//   bench_chip_figures [[cm0|unicorn] [image.elf] ...]   (default: the image built for the emulator in
//                                                       this build tree, on our core)
//
// With several images (say main's and a branch's) the same session runs on each, every image in a
// process of its own, and the figures are printed side by side, one column per image.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emu/chip_cpu.h"

namespace {

using sim::Key;
using sim::ms;
using sim::Tick;

constexpr int kExcTim17 = sim::kExcIrq0 + sim::facts::kTim17.irq,
              kExcDma = sim::kExcIrq0 + DMA1_Channel2_3_IRQn;
constexpr Tick kSpiByteTicks = 16;  // 8 bits at 24 MHz
constexpr Tick kTickPeriod = 48000; // SysTick: 1 ms at 48 MHz
// The text drawing's cell function, in images that draw a glyph with a call per pixel.
constexpr const char* kGlyphCell = "_ZN12_GLOBAL__N_112GUI_DrawCellEtttttPKhm";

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

// Everything one session measures; plain data, so that a child process can hand it over a pipe.
struct Figures {
    bool fatal = false;
    // Fills with an amplitude of 1/16 V or more, and below (the drifted values near 0 V).
    Stat fill_own[2], fill_cycles[2], fill_total;
    Stat scan_own[2], scan_cycles[2], scan_ticks[2];
    uint64_t scans_over_tick[2] = {0, 0}; // key-scan interrupts longer than the 1 ms tick
    Stat systick_ticks, dma_ticks;
    uint64_t systick_taken = 0;
    Tick systick_first = 0, systick_last = 0;
    Pass pass[2];
    // Glyph bitmap streams (the driver's LCD_WriteBitmap, where the image has it) with no interrupt
    // inside: their time less the wire time of their bytes, at most (negative: the wire never waited).
    uint64_t bitmaps = 0;
    int64_t bitmap_excess_max = INT64_MIN;
    // The processor's own cycles per glyph pixel (waits for the SPI excluded): LCD_WriteBitmap's, or
    // in an image without it the glyph cell function's (its address window included).
    uint64_t cell_cycles = 0, cell_pixels = 0;
    // The stack's high-water mark and the heap in use: kUnknown in an image without their bounds.
    static constexpr uint32_t kUnknown = ~0u;
    uint32_t stack_peak = kUnknown, heap_used = kUnknown, low_frame = ~0u, low_fill_sp = ~0u, top = 0;
    int low_frame_exc = 0;
    double mips[2] = {0, 0}, rtf[2] = {0, 0};
    double virtual_s = 0;
    uint64_t instructions = 0, cycles = 0, exceptions = 0, mmio = 0, wait_jumps = 0;

    // SysTick edges between the first and the last tick taken, against the ticks taken.
    uint64_t systick_expected() const {
        if (!systick_taken) return 0;
        return (systick_last - systick_first + kTickPeriod / 2) / kTickPeriod + 1;
    }
    uint64_t systick_lost() const { return systick_expected() - systick_taken; }
};

double us_of(double ticks) {
    return ticks / 48.0;
}

float float_at(const emu::ChipCpu& cpu, uint32_t addr) {
    const uint32_t b = cpu.read32(addr);
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

Figures run(const std::string& elf, const std::string& core) {
    const std::unique_ptr<emu::ChipCpu> chip = emu::make_chip_cpu(core, elf);
    emu::ChipCpu& cpu = *chip;
    Figures f;

    // Which screen the figures go to; set by the script below.
    int screen = 0;
    bool passes_on = false;
    const uint32_t amplitude_at = cpu.symbol("amplitude");
    cpu.watch_calls("Wave_Buffer_Fill", [&](const emu::CallRecord& r) {
        const int small = float_at(cpu, amplitude_at) < 0.0625f;
        f.fill_own[small].add(r.own);
        f.fill_cycles[small].add(r.own_cycles);
        f.fill_total.add(r.instructions);
        f.low_fill_sp = std::min(f.low_fill_sp, r.sp);
    });
    auto watch_pass = [&](const char* fn, int s) {
        cpu.watch_calls(fn, [&, s](const emu::CallRecord& r) {
            if (!passes_on || r.depth) return;
            f.pass[s].ticks.add(r.ticks);
            f.pass[s].instructions.add(r.instructions);
            f.pass[s].bytes.add(r.spi_bytes);
        });
    };
    const bool has_bitmap = cpu.image().find("LCD_WriteBitmap").has_value();
    if (has_bitmap) {
        cpu.watch_calls("LCD_WriteBitmap", [&](const emu::CallRecord& r) {
            if (r.depth) return;
            f.cell_cycles += r.own_cycles;
            f.cell_pixels += r.spi_bytes / 2;
            if (r.instructions != r.own) return;
            ++f.bitmaps;
            const int64_t excess =
                static_cast<int64_t>(r.ticks) - static_cast<int64_t>(r.spi_bytes * kSpiByteTicks);
            f.bitmap_excess_max = std::max(f.bitmap_excess_max, excess);
        });
    } else if (cpu.image().find(kGlyphCell)) {
        cpu.watch_calls(kGlyphCell, [&](const emu::CallRecord& r) {
            if (r.depth) return;
            f.cell_cycles += r.own_cycles;
            f.cell_pixels += (r.spi_bytes - 11) / 2; // less the window's 11 bytes
        });
    }
    watch_pass("Show_DDS_Screen", 0);
    watch_pass("Show_PWM_Screen", 1);
    cpu.on_exception_return = [&](const emu::ExceptionRecord& r) {
        if (r.frame < f.low_frame) f.low_frame = r.frame, f.low_frame_exc = r.exc;
        if (r.exc == kExcTim17) {
            f.scan_own[screen].add(r.own);
            f.scan_cycles[screen].add(r.own_cycles);
            f.scan_ticks[screen].add(r.ticks);
            f.scans_over_tick[screen] += r.ticks > kTickPeriod;
        } else if (r.exc == sim::kExcSysTick) {
            f.systick_ticks.add(r.ticks);
            if (!f.systick_taken) f.systick_first = r.start;
            f.systick_last = r.start;
            ++f.systick_taken;
        } else if (r.exc == kExcDma) {
            f.dma_ticks.add(r.ticks);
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
        click(Key::R);           // amplitude
    cpu.press(Key::L, ms(1500)); // down to 0.1 V, then the drifted 1.49e-9 V and back, in turn
    cpu.run_for(ms(400));
    cpu.press(Key::R, ms(1500)); // and up again
    cpu.run_for(ms(400));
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

    f.fatal = cpu.fatal_stop();
    f.stack_peak = cpu.stack_peak().value_or(Figures::kUnknown);
    f.heap_used = cpu.heap_used().value_or(Figures::kUnknown);
    f.top = cpu.symbol("_estack");
    for (int s = 0; s < 2; ++s) {
        f.mips[s] = static_cast<double>(speed[s].instructions) / speed[s].wall / 1e6;
        f.rtf[s] = speed[s].virt / speed[s].wall;
    }
    const emu::RunCounters& c = cpu.counters();
    f.virtual_s = sim::seconds(cpu.now());
    f.instructions = c.instructions;
    f.cycles = c.cycles;
    f.exceptions = c.exceptions;
    f.mmio = c.mmio;
    f.wait_jumps = c.wait_jumps;
    return f;
}

// Runs the session in a child process (each image on a freshly powered board of its own).
bool run_in_child(const std::string& elf, const std::string& core, Figures* out) {
    int fd[2];
    if (pipe(fd) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fd[0]);
        int rc = 1;
        try {
            const Figures f = run(elf, core);
            rc = write(fd[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f) ? 0 : 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", elf.c_str(), e.what());
        }
        _exit(rc);
    }
    close(fd[1]);
    size_t got = 0;
    auto* p = reinterpret_cast<char*>(out);
    while (got < sizeof *out) {
        const ssize_t n = read(fd[0], p + got, sizeof *out - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == sizeof *out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using Row = std::vector<std::string>;

__attribute__((format(printf, 1, 2))) std::string fmt(const char* f, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

void print_table(const std::vector<std::string>& names, const std::vector<Row>& rows) {
    size_t w0 = 0;
    std::vector<size_t> w(names.size(), 0);
    for (size_t i = 0; i < names.size(); ++i)
        w[i] = names[i].size();
    for (const Row& r : rows) {
        w0 = std::max(w0, r[0].size());
        for (size_t i = 1; i < r.size(); ++i)
            w[i - 1] = std::max(w[i - 1], r[i].size());
    }
    std::printf("  %-*s", static_cast<int>(w0), "");
    for (size_t i = 0; i < names.size(); ++i)
        std::printf(" | %-*s", static_cast<int>(w[i]), names[i].c_str());
    std::printf("\n");
    for (const Row& r : rows) {
        std::printf("  %-*s", static_cast<int>(w0), r[0].c_str());
        for (size_t i = 1; i < r.size(); ++i)
            std::printf(" | %-*s", static_cast<int>(w[i - 1]), r[i].c_str());
        std::printf("\n");
    }
}

std::string fill_cell(const Figures& f, int k) {
    if (!f.fill_own[k].n) return "none";
    return fmt("%.0f..%.0f instr, %.0f..%.0f cycles, %.0f us (%.0f calls)",
               static_cast<double>(f.fill_own[k].min), static_cast<double>(f.fill_own[k].max),
               static_cast<double>(f.fill_cycles[k].min), static_cast<double>(f.fill_cycles[k].max),
               us_of(static_cast<double>(f.fill_cycles[k].max)), static_cast<double>(f.fill_own[k].n));
}

std::string scan_cell(const Figures& f, int s) {
    return fmt("%.0f instr, %.0f cycles, %.1f us = %.2f tick (%.0f of %.0f over 1 ms)",
               static_cast<double>(f.scan_own[s].max), static_cast<double>(f.scan_cycles[s].max),
               us_of(static_cast<double>(f.scan_ticks[s].max)),
               static_cast<double>(f.scan_ticks[s].max) / static_cast<double>(kTickPeriod),
               static_cast<double>(f.scans_over_tick[s]), static_cast<double>(f.scan_own[s].n));
}

std::string pass_cell(const Figures& f, int s) {
    const Pass& p = f.pass[s];
    const double wire = p.bytes.mean() * static_cast<double>(kSpiByteTicks);
    return fmt("%.2f ms for %.2f ms of wire: %.2fx (%.0f bytes, %.0f instr, %.0f passes)",
               p.ticks.mean() / 48000.0, wire / 48000.0, wire > 0 ? p.ticks.mean() / wire : 0.0,
               p.bytes.mean(), p.instructions.mean(), static_cast<double>(p.ticks.n));
}

} // namespace

int main(int argc, char** argv) {
    // Images, each on the core named before it (our own by default); a core name with no image after
    // it runs the default image: `bench_chip_figures cm0 unicorn` puts both cores side by side.
    std::vector<std::pair<std::string, std::string>> runs; // image, core
    std::string core = emu::kCoreNames[0];
    bool core_pending = false;
    auto is_core = [](const std::string& a) { return a == emu::kCoreNames[0] || a == emu::kCoreNames[1]; };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (is_core(a)) {
            if (core_pending) runs.emplace_back(SIGGEN_CHIP_ELF, core);
            core = a;
            core_pending = true;
        } else {
            runs.emplace_back(a, core);
            core_pending = false;
        }
    }
    if (core_pending || runs.empty()) runs.emplace_back(SIGGEN_CHIP_ELF, core);

    std::vector<Figures> figs(runs.size());
    for (size_t i = 0; i < runs.size(); ++i)
        if (!run_in_child(runs[i].first, runs[i].second, &figs[i])) {
            std::fprintf(stderr, "bench_chip_figures: the session on %s (%s) did not complete\n",
                         runs[i].first.c_str(), runs[i].second.c_str());
            return 1;
        }

    std::printf("chip figures (emulated Cortex-M0 at 48 MHz: cm0 with the flash wait state, unicorn at zero "
                "wait states)\n");
    std::vector<std::string> names;
    for (size_t i = 0; i < runs.size(); ++i) {
        std::printf("  [%zu] %s on %s\n", i + 1, runs[i].first.c_str(), runs[i].second.c_str());
        names.push_back(fmt("[%zu]", i + 1));
    }
    std::vector<Row> rows;
    auto row = [&](const char* what, auto cell) {
        Row r{what};
        for (const Figures& f : figs)
            r.push_back(cell(f));
        rows.push_back(std::move(r));
    };
    row("fatal stop", [](const Figures& f) { return std::string(f.fatal ? "YES" : "no"); });
    row("Wave_Buffer_Fill", [](const Figures& f) { return fill_cell(f, 0); });
    row("  amplitude below 1/16 V", [](const Figures& f) { return fill_cell(f, 1); });
    row("longest key scan, DDS", [](const Figures& f) { return scan_cell(f, 0); });
    row("longest key scan, PWM", [](const Figures& f) { return scan_cell(f, 1); });
    row("SysTick ticks taken", [](const Figures& f) {
        return fmt("%.0f of %.0f: %.0f lost", static_cast<double>(f.systick_taken),
                   static_cast<double>(f.systick_expected()), static_cast<double>(f.systick_lost()));
    });
    row("longest SysTick, DMA irq", [](const Figures& f) {
        return fmt("%.2f us, %.2f us", us_of(static_cast<double>(f.systick_ticks.max)),
                   us_of(static_cast<double>(f.dma_ticks.max)));
    });
    row("main-loop pass, DDS", [](const Figures& f) { return pass_cell(f, 0); });
    row("main-loop pass, PWM", [](const Figures& f) { return pass_cell(f, 1); });
    row("glyph bitmap streams", [](const Figures& f) {
        if (!f.bitmaps) return std::string("(no LCD_WriteBitmap in the image)");
        return fmt("%.0f without an interrupt: at most %+.0f cycles against their bytes' wire time",
                   static_cast<double>(f.bitmaps), static_cast<double>(f.bitmap_excess_max));
    });
    row("glyph pixel, own cycles", [](const Figures& f) {
        if (!f.cell_pixels) return std::string("(not measured)");
        return fmt("%.1f a pixel over %.0f pixels",
                   static_cast<double>(f.cell_cycles) / static_cast<double>(f.cell_pixels),
                   static_cast<double>(f.cell_pixels));
    });
    row("stack high-water mark", [](const Figures& f) {
        auto bytes = [](uint32_t b) { return b == Figures::kUnknown ? std::string("?") : fmt("%u", b); };
        return bytes(f.stack_peak) +
               fmt(" of 1024 B; frame %.0f B down (exc %.0f); fill entry %.0f B down; heap ",
                   static_cast<double>(f.top - f.low_frame), static_cast<double>(f.low_frame_exc),
                   static_cast<double>(f.top - f.low_fill_sp)) +
               bytes(f.heap_used) + " B";
    });
    row("runner speed DDS, PWM", [](const Figures& f) {
        return fmt("%.1f MIPS rtf %.2f, %.1f MIPS rtf %.2f", f.mips[0], f.rtf[0], f.mips[1], f.rtf[1]);
    });
    row("whole run", [](const Figures& f) {
        return fmt("%.2f s, %.0f instr, %.2f cycles each, ", f.virtual_s, static_cast<double>(f.instructions),
                   f.instructions ? static_cast<double>(f.cycles) / static_cast<double>(f.instructions)
                                  : 0.0) +
               fmt("%.0f exceptions", static_cast<double>(f.exceptions));
    });
    print_table(names, rows);
    bool fatal = false;
    for (const Figures& f : figs)
        fatal = fatal || f.fatal;
    return fatal ? 1 : 0;
}
