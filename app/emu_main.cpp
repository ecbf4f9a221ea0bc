// siggen-emu: siggen-sim's front end (options, steps, captures, window, exit status) on the chip image,
// run instruction by instruction on an emulated Cortex-M0 (our own core, or unicorn's with --core
// unicorn), plus --elf, --core, --stats and --gdb.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "emu/chip_cpu.h"
#include "app/chip_debug.h"
#include "app/front_end.h"
#include "app/quote.h"
#include "app/step_runner.h"

namespace {

namespace fs = std::filesystem;

// For a chip image that is not an ELF file: what it is when it is one of the other forms the target
// build writes beside siggen.elf (objcopy's raw binary siggen.bin, or Intel HEX siggen.hex), told by its
// name or by its first bytes, and which ELF to give instead. Nothing for any other file.
std::optional<std::string> other_image_form(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt; // a FIFO is never opened
    char head[64] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got >= 4 && std::memcmp(head,
                                "\x7F"
                                "ELF",
                                4) == 0)
        return std::nullopt;
    const auto u32 = [&](std::size_t off) {
        uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v |= uint32_t{static_cast<unsigned char>(head[off + i])} << (8 * i);
        return v;
    };
    // A vector table: the initial stack pointer in RAM (word-aligned, its end included), and a Thumb
    // reset handler in flash.
    const bool vectors = got >= 8 && (u32(0) & 3u) == 0 && u32(0) - emu::kRamBase - 1 < emu::kRamSize &&
                         (u32(4) & 1u) && (u32(4) & ~1u) - emu::kFlashBase < emu::kFlashSize;
    // An Intel HEX record: ':', then the byte count, address and record type in hex digits.
    bool hex_record = got >= 11 && head[0] == ':';
    for (std::size_t i = 1; hex_record && i < 11; ++i)
        hex_record = std::isxdigit(static_cast<unsigned char>(head[i])) != 0;
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string form;
    if (hex_record || ((ext == ".hex" || ext == ".ihex") && !vectors))
        form = "an Intel HEX file (as objcopy writes siggen.hex)";
    else if (vectors || ext == ".bin")
        form = "a raw binary image (as objcopy writes siggen.bin)";
    else
        return std::nullopt;
    const fs::path beside = fs::path(path).replace_extension(".elf");
    const std::string instead = beside != fs::path(path) && fs::is_regular_file(beside, ec)
                                    ? beside.string() + ", which the build wrote beside it"
                                    : "the ELF the build writes beside it, e.g. build/target/siggen.elf";
    return "it looks like " + form +
           "; siggen-emu runs the ELF, which has the load addresses and the symbols: give --elf " + instead;
}

// The chip's CPU with the image loaded; what is wrong with the image names it, with the ELF to give
// for a .bin or .hex.
std::unique_ptr<emu::ChipCpu> load_chip_cpu(const std::string& core, const std::string& elf) {
    try {
        return emu::make_chip_cpu(core, elf);
    } catch (const std::exception& e) {
        if (const auto form = other_image_form(elf)) throw std::runtime_error(e.what() + (": " + *form));
        throw;
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace sim::app;
    std::string elf = SIGGEN_CHIP_ELF, core = emu::kCoreNames[0], gdb_at;
    bool stats = false, unlimited_points = false;
    std::optional<gdb::Endpoint> gdb_where;
    std::unique_ptr<emu::ChipCpu> arm;
    std::unique_ptr<emu::DebuggedCpu> debugged;
    FrontEndProgram p;
    p.name = "siggen-emu";
    p.summary = "The signal generator's chip image on an emulated Cortex-M0, on the simulated board, in "
                "virtual time.";
    p.add_options = [&](CLI::App& app) {
        app.add_option("--elf", elf, "the chip image (ELF)")->check(CLI::ExistingFile)->capture_default_str();
        app.add_option("--core", core, "the Cortex-M0 core: cm0 (our own) or unicorn (the reference)")
            ->check(CLI::IsMember({emu::kCoreNames[0], emu::kCoreNames[1]}))
            ->capture_default_str();
        app.add_flag("--stats", stats, "print instructions, MIPS and the real-time factor at the end");
        app.add_option("--gdb", gdb_at,
                       "be a GDB remote target on PORT (loopback) or HOST:PORT: the core waits at the reset "
                       "vector until the debugger continues; the run goes on past the last step while it is "
                       "attached");
        app.add_flag(
            "--gdb-unlimited-points", unlimited_points,
            "with --gdb: take any number of breakpoints and watchpoints (the Cortex-M0 has 4 and 2, "
            "and the limit is kept by default so that a session that works here works on the board)");
    };
    p.check_options = [&]() -> std::optional<std::string> {
        if (gdb_at.empty()) return std::nullopt;
        std::string why;
        gdb_where = gdb::parse_endpoint(gdb_at, &why);
        if (!gdb_where) return "--gdb " + quote_input(gdb_at) + ": " + why;
        return std::nullopt;
    };
    p.runs_without_steps = [&] { return gdb_where.has_value(); };
    p.make_cpu = [&](const FrontEndRun& run) -> sim::CpuBackend& {
        arm = load_chip_cpu(core, elf);
        if (!gdb_where) return *arm;
        emu::DebugOptions o;
        o.where = *gdb_where;
        o.out_dir = run.out_dir;
        o.scale = run.scale;
        o.point_limits = !unlimited_points;
        debugged = std::make_unique<emu::DebuggedCpu>(*arm, o); // listens now: a port in use is a usage error
        // While the core is halted, run_to comes back now and then: the window draws, a signal is seen.
        debugged->set_halted_budget(std::chrono::milliseconds(run.window ? 15 : 100));
        return *debugged;
    };
    // monitor reset makes the board afresh, in a scripted run (the window holds on to its board).
    p.scripted_run = [&](StepRunner& runner) {
        if (!debugged) return;
        debugged->enable_reset(
            [&]() -> emu::ChipCpu& {
                arm.reset(); // the old board goes first: the new machine is the current one
                try {
                    arm = load_chip_cpu(core, elf);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "siggen-emu: monitor reset: %s\n",
                                 printable_message(e.what()).c_str());
                    std::_Exit(code(ExitStatus::Usage));
                }
                return *arm;
            },
            [&runner]() -> std::optional<std::string> {
                if (runner.capturing()) return "a capture step is in progress";
                return std::nullopt;
            });
    };
    // With a debugger attached the board runs on past the last step, until it detaches or kills the run.
    p.run_on = [&](const std::function<bool()>& stop) {
        if (debugged) debugged->run_on(stop);
    };
    p.report = [&](double wall) {
        if (!stats) return;
        const emu::RunCounters& c = arm->counters();
        const double virt = sim::seconds(arm->now());
        std::printf("%.3f s virtual in %.3f s: real-time factor %.2f; %llu instructions (%.2f cycles each), "
                    "%.1f MIPS; %llu exceptions, %llu peripheral accesses\n",
                    virt, wall, virt / wall, static_cast<unsigned long long>(c.instructions),
                    c.instructions ? static_cast<double>(c.cycles) / static_cast<double>(c.instructions)
                                   : 0.0,
                    static_cast<double>(c.instructions) / wall / 1e6,
                    static_cast<unsigned long long>(c.exceptions), static_cast<unsigned long long>(c.mmio));
        std::printf("core at pc 0x%08X, %d exception(s) active\n", arm->pc(), arm->exception_depth());
    };
    p.fatal_detail = [&] {
        char s[32];
        std::snprintf(s, sizeof s, ", pc 0x%08X", arm->pc());
        return std::string(s);
    };
    return run_front_end(argc, argv, p);
}
