// siggen-emu's real-time factor under a debugger: the same session (power-on, then the main loop
// redrawing the DDS screen) with no debugger, with a GDB client attached and the core continued
// without a breakpoint, and with one breakpoint on a function the session never reaches
// (Error_Handler). The client speaks the remote protocol over loopback as gdb does (qSupported,
// no-ack mode, Z1, vCont;c). Each mode runs `rounds` times, interleaved, and the best of each is
// printed with its ratio to the first mode. On both cores (our own, then unicorn) unless one is named.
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
#include "emu/gdb/chip_debug.h"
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

} // namespace

int main(int argc, char** argv) {
    const double virtual_s = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<std::string> cores(std::begin(emu::kCoreNames), std::end(emu::kCoreNames));
    if (argc > 3) cores = {argv[3]};
    const std::string elf = argc > 4 ? argv[4] : SIGGEN_CHIP_ELF;
    for (const std::string& core : cores) {
        double best[3] = {0, 0, 0};
        for (int r = 0; r < rounds; ++r)
            for (int m = 0; m < 3; ++m) {
                const double f = run(static_cast<Mode>(m), virtual_s, core, elf);
                std::printf("%s, round %d, %-48s real-time factor %.3f\n", core.c_str(), r + 1, kModeNames[m],
                            f);
                best[m] = std::max(best[m], f);
            }
        std::printf("\n%s core, best of %d runs of %.1f s virtual:\n", core.c_str(), rounds, virtual_s);
        for (int m = 0; m < 3; ++m)
            std::printf("  %-48s real-time factor %.3f  (%.3f of no debugger)\n", kModeNames[m], best[m],
                        best[m] / best[0]);
        std::printf("\n");
    }
    return 0;
}
