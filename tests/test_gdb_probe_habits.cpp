// siggen-emu --gdb with the habits of a probe and OpenOCD, through the real gdb-multiarch: long steps
// that end and a Ctrl-C that is never lost, an image written with `load` that survives a reset, a
// second debugger after a detach (and after one that died), and `run` and `kill` in extended-remote
// mode. Each session has a bound of wall time: a hang fails the test instead of stalling the suite.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gdb_session.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Emu;
using support::free_port;
using support::fresh_dir;
using support::have_gdb;
using support::match;
using support::read_text;

// gdb-multiarch in batch mode on `elf` with `script`, in the background.
struct Gdb {
    fs::path out;
    support::Program program;
    Gdb(const fs::path& dir, const std::string& name, const std::string& script,
        const std::string& elf = SIGGEN_CHIP_ELF)
        : out(dir / (name + ".stdout.txt")), program(argv(dir, name, script, elf), dir, name) {}
    static std::vector<std::string> argv(const fs::path& dir, const std::string& name,
                                         const std::string& script, const std::string& elf) {
        const fs::path s = dir / (name + ".gdb");
        std::ofstream(s) << "set pagination off\nset confirm off\n" << script;
        return {"/usr/bin/gdb-multiarch", "-nx", "-batch", "-x", s.string(), elf};
    }
    // Its output once it has ended (killed after `limit`: a hang); the wall time it took.
    std::string finish(std::chrono::seconds limit, double* wall = nullptr) {
        const support::Result r = program.wait(limit);
        if (wall) *wall = r.wall_s;
        EXPECT_FALSE(r.timed_out) << "gdb did not end within " << limit.count() << " s:\n" << r.out << r.err;
        return r.out + r.err;
    }
};

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string remote(uint16_t port, const char* mode = "remote") {
    return std::string("target ") + mode + " 127.0.0.1:" + std::to_string(port) + "\n";
}

class ProbeHabits : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup installs it)";
    }
};

// `next` and `until` over the start-up's HAL_Delay(200) loop end: between two steps the board runs on
// and the SysTick that falls due is served, as on a probe. Then a software watchpoint (gdb single-steps
// the core) and a stepi of a hundred million instructions, each ended by a Ctrl-C to gdb while the core
// stands between two steps: both stop with SIGINT, and the session goes on.
TEST_P(ProbeHabits, LongStepsEndAndCtrlCIsNeverLost) {
    const fs::path dir = fresh_dir(std::string("gdb-steps-") + GetParam());
    const uint16_t port = free_port();
    Emu emu({"--core", GetParam(), "--gdb", std::to_string(port), "--out", (dir / "out").string(), "--do",
             "wait 60s"},
            dir);
    ASSERT_TRUE(emu.listening()) << read_text(emu.err);
    Gdb delay(dir, "delay",
              remote(port) + "break HAL_Delay\n"
                             "continue\n"
                             "printf \"START=%u\\n\", uwTick\n"
                             "next\nnext\nnext\nnext\n"
                             "until\nuntil\n"
                             "printf \"END=%u FUNC=\", uwTick\n"
                             "info symbol $pc\n"
                             "delete\n"
                             "break Show_DDS_Screen\n"
                             "continue\n"
                             "delete\n"
                             "set can-use-hw-watchpoints 0\n"
                             "watch Wave_type\n"
                             "echo SOFTWARE-WATCH\\n\n"
                             "continue\n"
                             "delete\n"
                             "echo STEPI\\n\n"
                             "stepi 100000000\n"
                             "echo STILL-HERE\\n\n"
                             "monitor time\n"
                             "detach\n");
    // Ctrl-C to gdb, twice: once in the software watchpoint's stepping, once in the stepi.
    for (const char* phase : {"SOFTWARE-WATCH", "STEPI"}) {
        for (int i = 0; i < 1200 && read_text(delay.out).find(phase) == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(1500ms);
        delay.program.signal(SIGINT);
    }
    const std::string g = delay.finish(120s);
    SCOPED_TRACE("gdb:\n" + g + "\nsiggen-emu:\n" + read_text(emu.err));
    const std::string start = match(g, "START=(\\d+)"), end = match(g, "END=(\\d+)");
    ASSERT_FALSE(start.empty());
    ASSERT_FALSE(end.empty()) << "until over the delay loop did not end";
    EXPECT_GE(std::stoul(end) - std::stoul(start), 200u) << "the SysTick ran between the steps";
    EXPECT_NE(g.find("FUNC=LCD_Init"), std::string::npos) << "out of HAL_Delay, back in its caller";
    EXPECT_EQ(count(g, "Program received signal SIGINT, Interrupt."), 2u);
    EXPECT_LT(g.find("SOFTWARE-WATCH"), g.find("Program received signal SIGINT"));
    EXPECT_NE(g.find("STILL-HERE"), std::string::npos);
    EXPECT_NE(g.find("[Inferior 1 (Remote target) detached]"), std::string::npos);
    emu.program.signal(SIGTERM);
    EXPECT_EQ(emu.program.wait(60s).status, 143);
}

// A rebuilt image (here: the default duty changed in the ELF by gdb itself) written with `load` is
// what runs, and stays after `monitor reset halt` and `reset init`, as flash does on a chip.
TEST_P(ProbeHabits, LoadedImageSurvivesReset) {
    const fs::path dir = fresh_dir(std::string("gdb-load-") + GetParam());
    const fs::path rebuilt = dir / "rebuilt.elf";
    fs::copy_file(SIGGEN_CHIP_ELF, rebuilt);
    const std::string patch = "/usr/bin/gdb-multiarch -nx -batch -write -ex 'set var duty = 77' '" +
                              rebuilt.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(patch.c_str()), 0);
    const uint16_t port = free_port();
    Emu emu({"--core", GetParam(), "--gdb", std::to_string(port), "--out", (dir / "out").string(), "--do",
             "wait 1s; snapshot end.json"},
            dir);
    ASSERT_TRUE(emu.listening()) << read_text(emu.err);
    Gdb g(dir, "load",
          remote(port) + "printf \"OLD=%d\\n\", duty\n"
                         "load\n"
                         "monitor reset halt\n"
                         "maintenance flush register-cache\n"
                         "compare-sections\n"
                         "break Show_DDS_Screen\n"
                         "continue\n"
                         "printf \"FIRST=%d\\n\", duty\n"
                         "monitor reset init\n"
                         "maintenance flush register-cache\n"
                         "echo SECOND-COMPARE\\n\n"
                         "compare-sections\n"
                         "continue\n"
                         "printf \"SECOND=%d\\n\", duty\n"
                         "delete\n"
                         "detach\n",
          rebuilt.string());
    const std::string out = g.finish(120s);
    SCOPED_TRACE("gdb:\n" + out + "\nsiggen-emu:\n" + read_text(emu.err));
    EXPECT_EQ(match(out, "FIRST=(\\d+)"), "77");
    EXPECT_EQ(match(out, "SECOND=(\\d+)"), "77");
    EXPECT_EQ(out.find("MIS-MATCHED"), std::string::npos);
    EXPECT_NE(out.find("Section .data, range"), std::string::npos);
    EXPECT_NE(out.find("flash as the debugger left it"), std::string::npos);
    EXPECT_EQ(emu.program.wait(120s).status, 0);
    const auto end = nlohmann::json::parse(read_text(dir / "out" / "end.json"));
    EXPECT_EQ(end["settings"]["duty"], 77);
}

// After a detach the run goes on and the next debugger attaches, halting it where it is; so after a
// gdb that was killed in the middle of its session. The emulator says what it does.
TEST_P(ProbeHabits, NextDebuggerAfterDetachAndAfterADeadOne) {
    const fs::path dir = fresh_dir(std::string("gdb-again-") + GetParam());
    const uint16_t port = free_port();
    // The run must still be going when the third debugger attaches, seconds of wall time after the
    // first: an optimized build runs our core some 15 times faster than a debug build.
#ifdef NDEBUG
    const int run_s = std::string(GetParam()) == "cm0" ? 300 : 20;
#else
    const int run_s = 20;
#endif
    Emu emu({"--core", GetParam(), "--gdb", std::to_string(port), "--out", (dir / "out").string(), "--do",
             "wait " + std::to_string(run_s) + "s; snapshot end.json"},
            dir);
    ASSERT_TRUE(emu.listening()) << read_text(emu.err);
    const std::string first =
        Gdb(dir, "first", remote(port) + "break Show_DDS_Screen\ncontinue\ndelete\ndetach\n").finish(60s);
    EXPECT_NE(first.find("Breakpoint 1, Show_DDS_Screen"), std::string::npos) << first;
    // The second finds the run going on, halts it, and dies (SIGKILL) with the core running again.
    {
        Gdb second(dir, "second", remote(port) + "monitor time\ncontinue\n");
        for (int i = 0;
             i < 200 && read_text(emu.err).find("debugger attached", read_text(emu.err).find("detached")) ==
                            std::string::npos;
             ++i)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(1s);
        second.program.signal(SIGKILL);
        second.program.wait(10s);
    }
    const std::string third = Gdb(dir, "third", remote(port) + "monitor time\ndetach\n").finish(60s);
    SCOPED_TRACE("third gdb:\n" + third + "\nsiggen-emu:\n" + read_text(emu.err));
    const std::string t = match(third, "virtual time ([0-9.]+) s");
    ASSERT_FALSE(t.empty());
    EXPECT_GT(std::stod(t), 0.5) << "the run went on between the sessions";
    const support::Result r = emu.program.wait(120s);
    EXPECT_EQ(r.status, 0);
    const std::string err = read_text(emu.err);
    EXPECT_EQ(count(err, "debugger attached"), 3u) << err;
    EXPECT_NE(err.find("(the core halted at pc 0x"), std::string::npos) << err;
    EXPECT_NE(err.find("the debugger disconnected; the run goes on to the end of its steps"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("the next debugger may attach meanwhile"), std::string::npos) << err;
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(read_text(dir / "out" / "end.json"))["time_s"].get<double>(),
                     run_s);
}

// target extended-remote: `run` powers the board on again (the breakpoint is reached afresh, time back
// at zero), `kill` ends the program and not the session; the steps then run to their end. A `kill` in
// plain remote mode ends the run with status 5: a script can tell its steps did not run.
TEST_P(ProbeHabits, ExtendedRemoteRunAndKill) {
    const fs::path dir = fresh_dir(std::string("gdb-extended-") + GetParam());
    const uint16_t port = free_port();
    Emu emu({"--core", GetParam(), "--gdb", std::to_string(port), "--out", (dir / "out").string(), "--do",
             "wait 1s; snapshot end.json"},
            dir);
    ASSERT_TRUE(emu.listening()) << read_text(emu.err);
    const std::string g = Gdb(dir, "extended",
                              remote(port, "extended-remote") + "break Show_DDS_Screen\n"
                                                                "run\n"
                                                                "monitor time\n"
                                                                "kill\n"
                                                                "echo KILLED\\n\n"
                                                                "run\n"
                                                                "monitor time\n"
                                                                "delete\n"
                                                                "detach\n")
                              .finish(60s);
    SCOPED_TRACE("gdb:\n" + g + "\nsiggen-emu:\n" + read_text(emu.err));
    EXPECT_EQ(count(g, "Breakpoint 1, Show_DDS_Screen"), 2u);
    EXPECT_NE(g.find("[Inferior 1 (Remote target) killed]"), std::string::npos);
    EXPECT_EQ(g.find("Remote connection closed"), std::string::npos);
    // The second run's boot is the first's: the same virtual time at the breakpoint.
    std::vector<std::string> times;
    const std::regex re("virtual time ([0-9.]+) s");
    for (auto it = std::sregex_iterator(g.begin(), g.end(), re); it != std::sregex_iterator(); ++it)
        times.push_back((*it)[1].str());
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], times[1]);
    EXPECT_EQ(emu.program.wait(120s).status, 0);
    EXPECT_TRUE(fs::exists(dir / "out" / "end.json"));

    // Plain remote: kill ends the run.
    const uint16_t port2 = free_port();
    Emu plain({"--core", GetParam(), "--gdb", std::to_string(port2), "--out", (dir / "out2").string(), "--do",
               "wait 1s; snapshot end.json"},
              dir / "out");
    ASSERT_TRUE(plain.listening()) << read_text(plain.err);
    Gdb(dir, "plain", remote(port2) + "break Show_DDS_Screen\ncontinue\nkill\n").finish(60s);
    EXPECT_EQ(plain.program.wait(60s).status, 5) << read_text(plain.err);
    EXPECT_FALSE(fs::exists(dir / "out2" / "end.json"));
}

INSTANTIATE_TEST_SUITE_P(Cores, ProbeHabits, ::testing::Values("cm0", "unicorn"));

} // namespace
