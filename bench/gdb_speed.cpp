// siggen-emu's real-time factor under a debugger: the same session (power-on, then the main loop
// redrawing the DDS screen) with no debugger, with a GDB client attached and the core continued
// without a breakpoint, and with one breakpoint on a function the session never reaches
// (Error_Handler). The client speaks the remote protocol over loopback as gdb does (qSupported,
// no-ack mode, Z1, vCont;c). A round runs each mode once, back to back, in an order that rotates
// from round to round; a mode's ratio to no debugger is taken within each round (the machine's load
// drifts more between rounds than the debugger costs), and the medians over the rounds are printed,
// with the range and the best real-time factor of each mode. On both cores (our own, then unicorn)
// unless one is named.
//   bench_gdb_speed [virtual_seconds] [rounds] [cm0|unicorn] [image.elf]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "emu/chip_cpu.h"
#include "app/chip_debug.h"
#include "emu/gdb/rsp.h"

namespace {

enum class Mode { NoDebugger, Attached, Breakpoint };
constexpr const char* kModeNames[] = {"no debugger", "debugger attached, running, no breakpoint",
                                      "debugger attached, one breakpoint never reached"};

// The client's side: the packets gdb sends before a continue, then it waits for the stop.
void client(uint16_t port, uint32_t break_at) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bench_gdb_speed: connect");
        std::exit(1);
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto ask = [&](const std::string& p, bool acks) {
        const std::string f = gdb::frame(p);
        (void)!send(fd, f.data(), f.size(), MSG_NOSIGNAL);
        std::string got;
        while (got.find('#') == std::string::npos || got.size() < got.find('#') + 3) {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (acks) (void)!send(fd, "+", 1, MSG_NOSIGNAL);
    };
    ask("qSupported:swbreak+;hwbreak+", true);
    ask("QStartNoAckMode", true);
    ask("?", false);
    ask("g", false);
    if (break_at) ask("Z1," + gdb::hex_number(break_at) + ",2", false);
    const std::string c = gdb::frame("vCont;c");
    (void)!send(fd, c.data(), c.size(), MSG_NOSIGNAL);
    // Until the server closes the connection (the run is over).
    char buf[256];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

double run(Mode mode, double virtual_s, const std::string& core, const std::string& elf) {
    const std::unique_ptr<emu::ChipCpu> chip = emu::make_chip_cpu(core, elf);
    emu::ChipCpu& arm = *chip;
    const sim::Tick end = static_cast<sim::Tick>(virtual_s * static_cast<double>(sim::kTicksPerSecond));
    using Clock = std::chrono::steady_clock;
    if (mode == Mode::NoDebugger) {
        arm.power_on();
        const auto t0 = Clock::now();
        arm.run_to(end);
        return virtual_s / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    emu::DebugOptions o;
    o.where = gdb::Endpoint{"127.0.0.1", 0};
    double rtf = 0;
    {
        emu::DebuggedCpu dbg(arm, o);
        dbg.power_on();
        const uint32_t bp = mode == Mode::Breakpoint ? arm.symbol("Error_Handler") & ~1u : 0;
        std::thread c(client, dbg.server().port(), bp);
        // Time from the moment the client continues (the run starts with it).
        while (dbg.halted())
            dbg.run_to(1); // serves the packets; the core stays at 0 until the continue
        const auto t0 = Clock::now();
        dbg.run_to(end);
        rtf = virtual_s / std::chrono::duration<double>(Clock::now() - t0).count();
        if (arm.pc() == bp) std::fprintf(stderr, "bench_gdb_speed: the breakpoint was reached\n");
        dbg.server().close();
        c.join();
    }
    return rtf;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const double virtual_s = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    std::vector<std::string> cores(std::begin(emu::kCoreNames), std::end(emu::kCoreNames));
    if (argc > 3) cores = {argv[3]};
    const std::string elf = argc > 4 ? argv[4] : SIGGEN_CHIP_ELF;
    for (const std::string& core : cores) {
        std::vector<double> rtf[3], ratio[3];
        for (int r = 0; r < rounds; ++r) {
            double f[3];
            for (int k = 0; k < 3; ++k) {
                const int m = (r + k) % 3;
                f[m] = run(static_cast<Mode>(m), virtual_s, core, elf);
                std::printf("%s, round %d, %-48s real-time factor %.3f\n", core.c_str(), r + 1, kModeNames[m],
                            f[m]);
            }
            for (int m = 0; m < 3; ++m) {
                rtf[m].push_back(f[m]);
                ratio[m].push_back(f[m] / f[0]);
            }
        }
        std::printf("\n%s core, %d rounds of %.1f s virtual (median over the rounds; ratio to no debugger "
                    "in the same round):\n",
                    core.c_str(), rounds, virtual_s);
        for (int m = 0; m < 3; ++m) {
            const auto [lo, hi] = std::minmax_element(ratio[m].begin(), ratio[m].end());
            std::printf("  %-48s real-time factor %.3f (best %.3f)", kModeNames[m], median(rtf[m]),
                        *std::max_element(rtf[m].begin(), rtf[m].end()));
            if (m > 0) std::printf("  ratio %.3f (%.3f to %.3f)", median(ratio[m]), *lo, *hi);
            std::printf("\n");
        }
        std::printf("\n");
    }
    return 0;
}
