// The cost of a guest instruction on a core (our own by default), on bare images that do nothing but
// loop: a tight load/store/add/branch loop (LDR, ADDS, STR, SUBS, BNE over a word in RAM) and a
// register-only loop (ADDS, EORS, LSLS, ORRS, SUBS, BNE). Each runs on the simulated board from
// power-on at the reset clock, as siggen-emu runs an image.
//
// Two figures a loop:
//   - host instructions per guest instruction: the bench runs itself under callgrind twice, for two
//     virtual lengths, and divides the difference of the host instructions by that of the guest
//     instructions (power-on and start-up cancel out; the figure does not depend on machine load);
//   - wall-clock nanoseconds per guest instruction with the process pinned to one CPU: the median of
//     the rounds, with the fastest and slowest.
//
//   bench_core_loop [cm0|unicorn] [rounds] [cpu]     (default: cm0, 11 rounds, the last CPU allowed)
//   bench_core_loop --write-elf DIR                  writes the images (DIR/ldst.elf, DIR/reg.elf), for
//                                                    siggen-emu --elf (scripts/bench-instructions runs
//                                                    them on another tree's build too)
// Environment: BENCH_NO_CALLGRIND=1 leaves out the callgrind figure.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/chip_cpu.h"
#include "tests/support/chip_elf.h"

namespace {

struct Loop {
    const char* name;
    const char* what;
    std::vector<uint16_t> body; // at 0x108, after the set-up; its last halfword branches back to 0x108
};

// r0 = 0x20000000, r3 = 1, r1 = 0 (the count down wraps: the loop runs 2^32 times), then the loop.
const Loop kLoops[] = {
    {"ldst",
     "load/store/add/branch (LDR, ADDS, STR, SUBS, BNE)",
     {
         0x6802, // ldr  r2, [r0, #0]
         0x18D2, // adds r2, r2, r3
         0x6042, // str  r2, [r0, #4]
         0x3901, // subs r1, #1
         0xD1FA, // bne  0x108
     }},
    {"reg",
     "register-only (ADDS, EORS, LSLS, ORRS, SUBS, BNE)",
     {
         0x18D2, // adds r2, r2, r3
         0x4054, // eors r4, r2
         0x00E5, // lsls r5, r4, #3
         0x4315, // orrs r5, r2
         0x3901, // subs r1, #1
         0xD1F9, // bne  0x108
     }},
};

std::vector<uint8_t> loop_elf(const Loop& loop) {
    support::FlashImage f(0x400);
    f.vector(0, 0x20004000u).vector(1, 0x08000101u);
    for (int e = 2; e < 48; ++e)
        f.vector(e, 0x08000301u); // b . (nothing here takes an exception)
    f.code(0x100,
           {0x2020, 0x0600, 0x2301, 0x2100}); // movs r0, #0x20; lsls r0, r0, #24; movs r3, #1; movs r1, #0
    f.code(0x108, loop.body);
    f.code(0x300, {0xE7FE});
    return support::chip_elf(f.bytes(), {});
}

std::unique_ptr<emu::ChipCpu> make_loop(const std::string& core, const Loop& loop) {
    emu::ElfImage elf = emu::ElfImage::parse(loop_elf(loop), loop.name);
    auto cpu = emu::make_chip_cpu(core, emu::ChipImage(std::move(elf), loop.name));
    cpu->power_on();
    return cpu;
}

// The child under callgrind: runs the loop for `ms` of virtual time and prints the guest instructions.
int child(const std::string& core, const Loop& loop, double ms) {
    auto cpu = make_loop(core, loop);
    cpu->run_for(sim::ms(ms));
    std::printf("%llu\n", static_cast<unsigned long long>(cpu->counters().instructions));
    return 0;
}

// Runs the child under callgrind: its host instructions (callgrind's "Collected") and guest instructions.
bool callgrind(const char* self, const std::string& core, const Loop& loop, double ms, double& host,
               double& guest) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        const std::string len = std::to_string(ms);
        execlp("valgrind", "valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", self, "--child",
               core.c_str(), loop.name, len.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    auto slurp = [](int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<std::size_t>(n));
        close(fd);
        return s;
    };
    const std::string o = slurp(out[0]), e = slurp(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::size_t at = e.find("Collected :");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return false;
    host = std::strtod(e.c_str() + at + std::strlen("Collected :"), nullptr);
    guest = std::strtod(o.c_str(), nullptr);
    return guest > 0;
}

int pick_cpu(int asked) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    if (asked >= 0) return CPU_ISSET(asked, &set) ? asked : -1;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
        if (CPU_ISSET(c, &set)) return c;
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-elf") == 0) {
        for (const Loop& l : kLoops)
            support::write_file(std::string(argv[2]) + "/" + l.name + ".elf", loop_elf(l));
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
        for (const Loop& l : kLoops)
            if (std::strcmp(argv[3], l.name) == 0) return child(argv[2], l, std::atof(argv[4]));
        return 2;
    }
    const std::string core = argc > 1 ? argv[1] : "cm0";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
    const int cpu = pick_cpu(argc > 3 ? std::atoi(argv[3]) : -1);
    const bool with_callgrind = !std::getenv("BENCH_NO_CALLGRIND");

    std::printf("core %s; wall clock pinned to CPU %d, %d rounds\n", core.c_str(), cpu, rounds);
    for (const Loop& loop : kLoops) {
        std::printf("%s loop: %s\n", loop.name, loop.what);
        if (with_callgrind) {
            // (Two lengths at the reset clock, 8 MHz: about 4 M and 13 M guest instructions.)
            double h1 = 0, g1 = 0, h2 = 0, g2 = 0;
            if (callgrind(argv[0], core, loop, 1000, h1, g1) && callgrind(argv[0], core, loop, 3000, h2, g2))
                std::printf("  host instructions per guest instruction (callgrind): %.2f  (%.0f guest "
                            "instructions apart)\n",
                            (h2 - h1) / (g2 - g1), g2 - g1);
            else
                std::printf("  host instructions per guest instruction: callgrind did not run (valgrind "
                            "needed)\n");
        }
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        std::vector<double> ns;
        double cycles_per = 0, per_slice = 0;
        for (int r = 0; r < rounds; ++r) {
            auto c = make_loop(core, loop);
            c->run_for(sim::ms(50)); // decoded, warm
            const emu::RunCounters a = c->counters();
            const auto t0 = std::chrono::steady_clock::now();
            c->run_for(sim::ms(20000));
            const auto t1 = std::chrono::steady_clock::now();
            const emu::RunCounters b = c->counters();
            const auto n = static_cast<double>(b.instructions - a.instructions);
            ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
            cycles_per = static_cast<double>(b.cycles - a.cycles) / n;
            per_slice = n / static_cast<double>(std::max<uint64_t>(1, b.slices - a.slices));
        }
        std::sort(ns.begin(), ns.end());
        std::printf("  wall ns per guest instruction: median %.3f (%.3f to %.3f); %.0f guest MIPS; %.2f "
                    "cycles per guest instruction; %.0f guest instructions per slice\n",
                    ns[ns.size() / 2], ns.front(), ns.back(), 1e3 / ns[ns.size() / 2], cycles_per, per_slice);
    }
    return 0;
}
