// siggen-emu --gdb driven by the real gdb-multiarch in batch mode, as a firmware engineer uses it: a
// breakpoint in the DDS key action's buffer fill, a key pressed from `monitor`, the stack of the
// interrupt, a watchpoint on a setting, a timer register, snapshots, a single step, an interrupt and a
// detach. And the bad inputs: a port in use, bad ports and hosts, a second client, a client that
// vanishes in the middle of a packet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/gdb/rsp.h"
#include "support/gdb_session.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using support::Emu;
using support::emu_argv;
using support::free_port;
using support::fresh_dir;
using support::have_gdb;
using support::match;
using support::read_text;

// Runs gdb-multiarch in batch mode on the chip image with `script`; returns its output.
std::string run_gdb(const fs::path& dir, const std::string& script) {
    const fs::path s = dir / "session.gdb", o = dir / "gdb.out";
    std::ofstream(s) << script;
    const std::string cmd = "timeout 300 gdb-multiarch -nx -batch -x '" + s.string() +
                            "' '" SIGGEN_CHIP_ELF "' >'" + o.string() + "' 2>&1 </dev/null";
    (void)std::system(cmd.c_str());
    return read_text(o);
}

// On both cores: our own (the default) and unicorn.
class GdbOnCore : public ::testing::TestWithParam<const char*> {};

TEST_P(GdbOnCore, DebugTheKeyActionLikeOnAProbe) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup installs it)";
    const fs::path dir = fresh_dir(std::string("gdb-session-") + GetParam());
    const uint16_t port = free_port();
    Emu emu({"--core", GetParam(), "--gdb", std::to_string(port), "--out", (dir / "out").string(), "--do",
             "snapshot step0.json; wait 5s; snapshot end.json"},
            dir);
    ASSERT_TRUE(emu.listening()) << read_text(emu.err);
    const std::string script =
        "set pagination off\n"
        "set confirm off\n"
        "target remote 127.0.0.1:" +
        std::to_string(port) +
        "\n"
        "printf \"RESET_PC=%#x VECTOR=%#x\\n\", $pc, *(unsigned *)0x08000004 & ~1\n"
        "monitor snapshot mon0.json\n"
        // The first pass of the main loop: the start-up fill is behind.
        "break Show_DDS_Screen\n"
        "continue\n"
        "delete\n"
        "break Wave_Buffer_Fill\n"
        "monitor press R\n"
        "continue\n"
        "echo BT-BEGIN\\n\n"
        "bt\n"
        "echo BT-END\\n\n"
        "finish\n"
        "printf \"WAVE_AFTER_FINISH=%d\\n\", Wave_type\n"
        "delete\n"
        // Half a second of passes: the next press is not a double press.
        "break Show_DDS_Screen\n"
        "ignore 3 12\n"
        "continue\n"
        "delete\n"
        "watch Wave_type\n"
        "monitor press R\n"
        "continue\n"
        "printf \"WATCH_PC=%#x\\n\", $pc\n"
        "delete\n"
        "x/wx 0x40000028\n"
        "printf \"HANDLE_PSC=%u\\n\", htim2.Init.Prescaler\n"
        "x/wx 0xE000E010\n"
        "x/wx 0xE000E010\n"
        "python\n"
        "try:\n"
        "    gdb.execute('x/wx 0x50000000')\n"
        "except gdb.MemoryError as e:\n"
        "    print('UNDECODED:', e)\n"
        "b = gdb.parse_and_eval('DualSine12bit')\n"
        "print('BUFFER=' + ','.join(str(int(b[i])) for i in range(100)))\n"
        "end\n"
        "monitor time\n"
        "monitor snapshot mon1.json\n"
        // A debugger write to a peripheral is a bus write: TIM2's prescaler for 2 kHz.
        "set {unsigned int}0x40000028 = 239\n"
        "echo PSC-WRITTEN\\n\n"
        "x/wx 0x40000028\n"
        "echo STEP-BEGIN\\n\n"
        "x/2i $pc\n"
        "stepi\n"
        "printf \"PC_AFTER_STEP=%#x\\n\", $pc\n"
        // An interrupt byte while it runs, from gdb's own event loop.
        "python\n"
        "import threading\n"
        "threading.Timer(0.3, lambda: gdb.post_event(lambda: gdb.execute('interrupt'))).start()\n"
        "end\n"
        "continue\n"
        "monitor\n"
        "monitor time\n"
        "detach\n";
    const std::string g = run_gdb(dir, script);
    const int status = emu.wait(300s);
    const std::string err = read_text(emu.err);
    SCOPED_TRACE("gdb output:\n" + g + "\nsiggen-emu stderr:\n" + err);

    // Halted at the reset vector before the first instruction.
    EXPECT_FALSE(match(g, "RESET_PC=(0x[0-9a-f]+)").empty());
    EXPECT_EQ(match(g, "RESET_PC=(0x[0-9a-f]+)"), match(g, "VECTOR=(0x[0-9a-f]+)"));
    EXPECT_NE(g.find("Reset_Handler ()"), std::string::npos);
    // The key action's fill, inside the key-scan interrupt, over the interrupted main loop.
    EXPECT_NE(g.find("Breakpoint 2, Wave_Buffer_Fill ()"), std::string::npos);
    const std::string bt = g.substr(g.find("BT-BEGIN"), g.find("BT-END") - g.find("BT-BEGIN"));
    EXPECT_NE(bt.find("Key_Step"), std::string::npos) << bt;
    EXPECT_NE(bt.find("TIM17_IRQHandler ()"), std::string::npos) << bt;
    EXPECT_NE(bt.find("<signal handler called>"), std::string::npos) << bt;
    EXPECT_NE(bt.find(" main ()"), std::string::npos) << bt;
    EXPECT_LT(bt.find("TIM17_IRQHandler"), bt.find("<signal handler called>"));
    EXPECT_LT(bt.find("<signal handler called>"), bt.find(" main ()"));
    // finish returns to the key action (frame #1 of the stack) with the new waveform set: sine (0) ->
    // square (1).
    EXPECT_NE(bt.find("#1  0x"), std::string::npos);
    EXPECT_NE(bt.find("in (anonymous namespace)::DDS_Step"), std::string::npos) << bt;
    const std::size_t after_bt = g.find("BT-END\n") + 7;
    EXPECT_NE(g.substr(after_bt, g.find('\n', after_bt) - after_bt).find("DDS_Step"), std::string::npos);
    EXPECT_EQ(match(g, "WAVE_AFTER_FINISH=(-?\\d+)"), "1");
    // The watchpoint triggers on the next press: square (1) -> the first sawtooth (2).
    EXPECT_NE(g.find("Hardware watchpoint 4: Wave_type\n\nOld value = 1 '\\001'\nNew value = 2 '\\002'"),
              std::string::npos);
    // TIM2's prescaler as the model holds it: the 1 kHz PWM is 480 kHz / 1000 counts - 1.
    EXPECT_EQ(match(g, "0x40000028:\\s+(0x[0-9a-f]+)"), "0x000001df");
    EXPECT_EQ(match(g, "HANDLE_PSC=(\\d+)"), "479");
    EXPECT_EQ(match(g.substr(g.find("PSC-WRITTEN")), "0x40000028:\\s+(0x[0-9a-f]+)"), "0x000000ef");
    // SysTick CTRL read twice by the debugger: COUNTFLAG (bit 16) is not cleared by the first read.
    std::smatch m;
    const std::regex ctrl("0xe000e010:\\s+(0x[0-9a-f]+)");
    std::vector<std::string> ctrls;
    for (auto it = std::sregex_iterator(g.begin(), g.end(), ctrl); it != std::sregex_iterator(); ++it)
        ctrls.push_back((*it)[1].str());
    ASSERT_EQ(ctrls.size(), 2u);
    EXPECT_EQ(ctrls[0], ctrls[1]);
    EXPECT_TRUE(std::stoul(ctrls[0], nullptr, 16) & (1u << 16)) << ctrls[0];
    EXPECT_NE(g.find("UNDECODED: Cannot access memory at address 0x50000000"), std::string::npos);
    // stepi: the pc moves to the next instruction (the second line of x/2i).
    const std::string step = g.substr(g.find("STEP-BEGIN"));
    const std::string next = match(step, "\\n\\s+(0x[0-9a-f]+) <");
    ASSERT_FALSE(next.empty()) << step;
    EXPECT_EQ(match(g, "PC_AFTER_STEP=(0x[0-9a-f]+)"), next);
    const std::string watch_pc = match(g, "WATCH_PC=(0x[0-9a-f]+)");
    ASSERT_FALSE(watch_pc.empty());
    EXPECT_NE(step.find("=> " + watch_pc + " <"), std::string::npos)
        << "the step starts at the watchpoint's stop";
    // The interrupt halts the running core; monitor says so.
    EXPECT_NE(g.find("Program received signal SIGINT, Interrupt."), std::string::npos);
    EXPECT_NE(g.find("halted at "), std::string::npos);
    EXPECT_NE(g.find("[Inferior 1 (Remote target) detached]"), std::string::npos);

    // Detached, the run goes on to its end as without a debugger.
    EXPECT_EQ(status, 0);
    EXPECT_NE(err.find("debugger attached"), std::string::npos);
    EXPECT_NE(err.find("the debugger detached"), std::string::npos);
    const auto end = nlohmann::json::parse(read_text(dir / "out" / "end.json"));
    EXPECT_DOUBLE_EQ(end["time_s"].get<double>(), 5.0);
    EXPECT_EQ(end["settings"]["Wave_type"], 2);
    EXPECT_EQ(end["fatal"], false);
    EXPECT_DOUBLE_EQ(end["pwm"]["frequency_hz"].get<double>(), 2000.0) << "the prescaler the debugger wrote";

    // monitor snapshot writes what the step writes: at the reset vector, the same bytes.
    const std::string step0 = read_text(dir / "out" / "step0.json"),
                      mon0 = read_text(dir / "out" / "mon0.json");
    ASSERT_FALSE(step0.empty());
    EXPECT_EQ(mon0, step0);
    // And later, the state gdb sees: the time, the settings, the DAC buffer; the step's fields.
    const auto mon1 = nlohmann::json::parse(read_text(dir / "out" / "mon1.json"));
    const auto s0 = nlohmann::json::parse(step0);
    for (auto it = s0.begin(); it != s0.end(); ++it)
        EXPECT_TRUE(mon1.contains(it.key())) << it.key();
    const double t = std::stod(match(g, "virtual time ([0-9.]+) s \\(\\d+ ticks"));
    EXPECT_NEAR(mon1["time_s"].get<double>(), t, 1e-6);
    EXPECT_EQ(mon1["settings"]["Wave_type"], 2);
    std::string buffer;
    for (const auto& v : mon1["dds"]["buffer"])
        buffer += std::string(buffer.empty() ? "" : ",").append(std::to_string(v.get<int>()));
    EXPECT_EQ(match(g, "BUFFER=([0-9,]+)"), buffer);
}

INSTANTIATE_TEST_SUITE_P(Cores, GdbOnCore, ::testing::Values("cm0", "unicorn"));

// monitor reset: the board powered on again, halted at the reset vector, time back at zero, the
// image loaded afresh (the settings of the first boot are gone); the steps go on after the detach.
TEST(GdbSession, MonitorResetPowersOnAgain) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup installs it)";
    const fs::path dir = fresh_dir("gdb-reset");
    const uint16_t port = free_port();
    Emu emu({"--gdb", std::to_string(port), "--out", (dir / "out").string(), "--do",
             "wait 2s; snapshot end.json"},
            dir);
    ASSERT_TRUE(emu.listening()) << read_text(emu.err);
    const std::string g =
        run_gdb(dir, "set pagination off\n"
                     "set confirm off\n"
                     "target remote 127.0.0.1:" +
                         std::to_string(port) +
                         "\n"
                         "break Show_DDS_Screen\n"
                         "continue\n"
                         "monitor press R\n"
                         "ignore 1 15\n"
                         "continue\n"
                         "printf \"BEFORE=%d\\n\", Wave_type\n"
                         "monitor reset\n"
                         "maintenance flush register-cache\n"
                         "printf \"PC=%#x VECTOR=%#x\\n\", $pc, *(unsigned *)0x08000004 & ~1\n"
                         "monitor time\n"
                         "continue\n"
                         "printf \"AFTER=%d\\n\", Wave_type\n"
                         "detach\n");
    SCOPED_TRACE("gdb output:\n" + g + "\nsiggen-emu stderr:\n" + read_text(emu.err));
    EXPECT_EQ(emu.wait(120s), 0);
    EXPECT_EQ(match(g, "BEFORE=(-?\\d+)"), "1");
    EXPECT_NE(g.find("reset: powered on again, halted at the reset vector"), std::string::npos);
    EXPECT_EQ(match(g, "PC=(0x[0-9a-f]+)"), match(g, "VECTOR=(0x[0-9a-f]+)"));
    EXPECT_NE(g.find("virtual time 0.000000 s (0 ticks"), std::string::npos);
    EXPECT_EQ(match(g, "AFTER=(-?\\d+)"), "0") << "the first pass of the main loop after a fresh boot: sine";
    const auto end = nlohmann::json::parse(read_text(dir / "out" / "end.json"));
    EXPECT_EQ(end["settings"]["Wave_type"], 0);
}

// The firmware's fatal stops halt the core and say which: sent into Error_Handler (it masks the
// interrupts and spins), then to an address with no memory (a fetch fault: HardFault).
TEST(GdbSession, FatalStopsHaltAndSayWhich) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup installs it)";
    const fs::path dir = fresh_dir("gdb-fatal");
    const uint16_t port = free_port();
    Emu emu({"--gdb", std::to_string(port), "--out", (dir / "out").string(), "--do", "wait 1s"}, dir);
    ASSERT_TRUE(emu.listening()) << read_text(emu.err);
    const std::string g = run_gdb(dir, "set pagination off\n"
                                       "set confirm off\n"
                                       "target remote 127.0.0.1:" +
                                           std::to_string(port) +
                                           "\n"
                                           "break Show_DDS_Screen\n"
                                           "continue\n"
                                           "delete\n"
                                           "set $pc = (unsigned int)&Error_Handler\n"
                                           "continue\n"
                                           "monitor\n"
                                           "set $pc = 0x50000000\n"
                                           "continue\n"
                                           "monitor\n"
                                           "detach\n");
    SCOPED_TRACE("gdb output:\n" + g + "\nsiggen-emu stderr:\n" + read_text(emu.err));
    EXPECT_EQ(emu.wait(120s), 3) << "the run ends in the fatal stop";
    const std::size_t abrt = g.find("Program received signal SIGABRT");
    const std::size_t segv = g.find("Program received signal SIGSEGV");
    ASSERT_NE(abrt, std::string::npos);
    ASSERT_NE(segv, std::string::npos);
    EXPECT_NE(g.find("fatal stop: Error_Handler with interrupts masked", abrt), std::string::npos);
    EXPECT_NE(g.find("HardFault_Handler ()", segv), std::string::npos);
    EXPECT_NE(g.find("fatal stop: HardFault (HardFault_Handler)", segv), std::string::npos);
}

// A raw client: connects, sends bytes as they are, reads.
struct RawClient : support::Client {
    using Client::Client;
    void send_text(const std::string& s) const { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads until a whole packet has come (or the time is up).
    std::string read_packet(int timeout_ms = 5000) const {
        std::string got;
        while (got.find('#') == std::string::npos || got.size() < got.find('#') + 3) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) break;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
};

TEST(GdbSession, BadPortsHostsAndAPortInUse) {
    const fs::path dir = fresh_dir("gdb-bad");
    struct Case {
        std::string arg, message;
    };
    for (const Case& c : {Case{"0", "from 1 to 65535"}, Case{"70000", "from 1 to 65535"},
                          Case{"33x", "PORT or HOST:PORT"}, Case{":3333", "host"},
                          Case{"no-such-host.invalid:3333", "cannot listen on no-such-host.invalid"}}) {
        Emu emu({"--gdb", c.arg, "--out", (dir / "out").string()}, dir);
        EXPECT_EQ(emu.wait(60s), 2) << c.arg;
        EXPECT_NE(read_text(emu.err).find(c.message), std::string::npos)
            << c.arg << ": " << read_text(emu.err);
    }
    // A port another program listens on.
    const uint16_t port = free_port();
    fs::create_directories(dir / "first");
    Emu first({"--gdb", std::to_string(port), "--out", (dir / "out").string()}, dir / "first");
    ASSERT_TRUE(first.listening());
    Emu second({"--gdb", std::to_string(port), "--out", (dir / "out").string()}, dir);
    EXPECT_EQ(second.wait(60s), 2);
    EXPECT_NE(read_text(second.err).find("the port is in use"), std::string::npos) << read_text(second.err);
}

// SIGINT while the core waits at the reset vector for a debugger: the run stops there, as any run
// stopped by a signal does (status 130, the files written so far listed).
TEST(GdbSession, SigintWhileHaltedStopsTheRun) {
    const fs::path dir = fresh_dir("gdb-sigint");
    const uint16_t port = free_port();
    Emu emu({"--gdb", std::to_string(port), "--out", (dir / "out").string(), "--do",
             "snapshot start.json; wait 1s; snapshot end.json"},
            dir);
    ASSERT_TRUE(emu.listening()) << read_text(emu.err);
    emu.program.signal(SIGINT);
    EXPECT_EQ(emu.wait(30s), 130) << read_text(emu.err);
    EXPECT_NE(read_text(emu.err).find("interrupted by SIGINT at 0.000000 s virtual time"), std::string::npos)
        << read_text(emu.err);
    const std::string out = read_text(dir / "emu.stdout.txt");
    EXPECT_NE(out.find("start.json"), std::string::npos) << out;
    EXPECT_EQ(out.find("end.json"), std::string::npos) << out;
}

// The debugger kills the run during a capture step: the run ends there, the capture file ends at that
// virtual time, whole, and is listed; the exit status says the steps after it did not run (5).
TEST(GdbSession, KillEndsTheRunAndTheCaptureThere) {
    const fs::path dir = fresh_dir("gdb-kill");
    const uint16_t port = free_port();
    Emu emu({"--gdb", std::to_string(port), "--out", (dir / "out").string(), "--do", "capture 60s c.vcd"},
            dir);
    ASSERT_TRUE(emu.listening()) << read_text(emu.err);
    RawClient client(port);
    ASSERT_GE(client.fd, 0);
    client.send_text(gdb::frame("c"));
    std::this_thread::sleep_for(500ms);
    client.send_text(gdb::frame("k"));
    EXPECT_EQ(emu.wait(60s), 5) << read_text(emu.err);
    const std::string err = read_text(emu.err);
    const std::string at = match(err, "the debugger killed the run at ([0-9.]+) s virtual time");
    ASSERT_FALSE(at.empty()) << err;
    EXPECT_GT(std::stod(at), 0.0);
    EXPECT_LT(std::stod(at), 60.0);
    EXPECT_NE(read_text(dir / "emu.stdout.txt").find("c.vcd"), std::string::npos);
    // The VCD's last time stamp (10 ns units) is the kill's time, to the microsecond it is printed in.
    const std::string vcd = read_text(dir / "out" / "c.vcd");
    const std::size_t last = vcd.rfind("\n#");
    ASSERT_NE(last, std::string::npos) << vcd.substr(0, 400);
    const double end_s = std::stod(vcd.substr(last + 2)) * 10e-9;
    EXPECT_NEAR(end_s, std::stod(at), 1e-6);
}

// --window with --gdb: the window waits with the core halted at the reset vector while the debugger
// reads it, replays its steps once the core runs, and closes after the last one.
TEST(GdbSession, WindowRunsUnderTheDebugger) {
    const fs::path dir = fresh_dir("gdb-window");
    const uint16_t port = free_port();
    // In sanitizer builds: the display libraries SDL loads keep a few allocations until the process
    // ends, which the leak checker would report as the program's (as in the window tests).
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    support::Program emu(
        support::with_env(
            {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER=offscreen",
             "ASAN_OPTIONS=" + asan_options},
            emu_argv({"--gdb", std::to_string(port), "--window", "--out", (dir / "out").string(), "--do",
                      "wait 300ms; snapshot w.json", "--window-shot", "shot.png"})),
        dir, "emu");
    const fs::path err = dir / "emu.stderr.txt";
    for (int i = 0; i < 600 && read_text(err).find("waiting for a debugger") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    RawClient client(port);
    ASSERT_GE(client.fd, 0) << read_text(err);
    // Half a second of wall time halted: the window goes on, virtual time stays at zero.
    std::this_thread::sleep_for(500ms);
    client.send_text(gdb::frame("qRcmd," + gdb::to_hex("time")));
    const std::string reply = client.read_packet();
    EXPECT_NE(reply.find(gdb::to_hex("virtual time 0.000000 s")), std::string::npos) << reply;
    client.send_text(gdb::frame("D"));
    const support::Result r = emu.wait(120s);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto w = nlohmann::json::parse(read_text(dir / "out" / "w.json"));
    EXPECT_DOUBLE_EQ(w["time_s"].get<double>(), 0.3);
    EXPECT_TRUE(fs::exists(dir / "out" / "shot.png"));
}

TEST(GdbSession, SecondClientRefusedAndAClientVanishingMidPacket) {
    const fs::path dir = fresh_dir("gdb-clients");
    const uint16_t port = free_port();
    Emu emu({"--gdb", std::to_string(port), "--out", (dir / "out").string(), "--do",
             "wait 300ms; snapshot end.json"},
            dir);
    ASSERT_TRUE(emu.listening()) << read_text(emu.err);
    RawClient first(port);
    ASSERT_GE(first.fd, 0);
    first.send_text(gdb::frame("qAttached"));
    EXPECT_NE(first.read_packet().find("$1#31"), std::string::npos);
    // A second debugger: told so, and the first goes on undisturbed.
    if (have_gdb()) {
        const std::string g = run_gdb(dir, "target remote 127.0.0.1:" + std::to_string(port) + "\n");
        EXPECT_NE(g.find("a debugger is already attached"), std::string::npos) << g;
    } else {
        RawClient second(port);
        second.send_text(std::string("+").append(gdb::frame("qSupported")));
        EXPECT_NE(second.read_packet().find("already attached"), std::string::npos);
    }
    first.send_text(gdb::frame("m8000000,4"));
    const std::string r = first.read_packet();
    EXPECT_NE(r.find("$00400020"), std::string::npos) << r; // the initial stack pointer
    EXPECT_NE(read_text(emu.err).find("refused a second debugger"), std::string::npos);
    // The first continues, then goes away in the middle of a packet: the run goes on to its end.
    first.send_text(gdb::frame("c"));
    first.send_text("$m0800");
    close(first.fd);
    first.fd = -1;
    EXPECT_EQ(emu.wait(120s), 0) << read_text(emu.err);
    EXPECT_NE(read_text(emu.err).find("disconnected in the middle of a packet"), std::string::npos)
        << read_text(emu.err);
    const auto end = nlohmann::json::parse(read_text(dir / "out" / "end.json"));
    EXPECT_DOUBLE_EQ(end["time_s"].get<double>(), 0.3);
}

} // namespace
