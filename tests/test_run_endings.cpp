// How runs end as users run them: a closed terminal (SIGHUP) and a second Ctrl-C leave no temporary
// files, the files are listed on stdout as they are written (for a pipe too) and a reader that goes
// away does not change the exit status, an --out that cannot be written is found before anything runs,
// chip peripherals the board does not model stop the run naming the register (never a HardFault), and
// a debugger reads reserved and write-only words as the chip does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "emu/elf.h"
#include "emu/gdb/rsp.h"
#include "support/chip_image.h"
#include "support/gdb_session.h"
#include "support/program.h"
#include "support/rsp_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::fresh_dir;
using support::read_text;

std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> t;
    if (!fs::exists(dir)) return t;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) t.push_back(e.path().string());
    return t;
}

bool wait_for(const fs::path& file, const std::string& text, std::chrono::milliseconds limit) {
    for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < limit;) {
        if (read_text(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// SIGHUP (the terminal closed) ends a capture as SIGTERM does: the file whole and listed, status 129.
// Two signals at once: the second ends the program before the file is finished, and its temporary
// file goes with it. Both programs.
TEST(RunEndings, HangUpAndASecondSignalLeaveNoTemporaryFiles) {
    for (const char* program : {SIGGEN_SIM_BINARY, SIGGEN_EMU_BINARY}) {
        SCOPED_TRACE(program);
        const fs::path dir = fresh_dir("hangup");
        support::Program p(
            {program, "--out", (dir / "out").string(), "--do", "wait 10ms; capture 600s c.vcd"}, dir);
        for (int i = 0; i < 300 && temp_files(dir / "out").empty(); ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(temp_files(dir / "out").empty()) << "the capture has begun";
        std::this_thread::sleep_for(300ms);
        p.signal(SIGHUP);
        const support::Result r = p.wait(120s);
        EXPECT_EQ(r.status, 129) << r.err;
        EXPECT_NE(r.err.find("interrupted by SIGHUP"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("c.vcd"), std::string::npos);
        EXPECT_TRUE(fs::exists(dir / "out" / "c.vcd"));
        EXPECT_TRUE(temp_files(dir / "out").empty());
        EXPECT_NE(read_text(dir / "out" / "c.vcd")
                      .find(std::string("$version ") + fs::path(program).filename().string() + " $end"),
                  std::string::npos)
            << "the program's own name in the export";

        const fs::path dir2 = fresh_dir("second-signal");
        support::Program q(
            {program, "--out", (dir2 / "out").string(), "--do", "wait 10ms; capture 600s c.csv"}, dir2);
        for (int i = 0; i < 300 && temp_files(dir2 / "out").empty(); ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(temp_files(dir2 / "out").empty());
        std::this_thread::sleep_for(1s); // a file of some size
        q.signal(SIGINT);
        q.signal(SIGINT);
        const support::Result r2 = q.wait(120s);
        EXPECT_TRUE(r2.signal == SIGINT || r2.status == 130) << r2.status << " " << r2.signal;
        EXPECT_TRUE(temp_files(dir2 / "out").empty()) << temp_files(dir2 / "out").front();
    }
}

// The files are listed as each is whole, on a stdout that is a file; a reader of a pipe that goes away
// at once does not turn a completed run into a failure.
TEST(RunEndings, FilesListedAsWrittenAndAReaderThatLeaves) {
    const fs::path dir = fresh_dir("listed");
    support::Program p(
        {SIGGEN_SIM_BINARY, "--out", (dir / "out").string(), "--do", "snapshot a.json; wait 600s"}, dir);
    EXPECT_TRUE(wait_for(dir / "run.stdout.txt", "a.json", 30s)) << "listed while the run goes on";
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(60s).status, 143);

    const std::string cmd =
        "bash -c \"'" SIGGEN_SIM_BINARY "' --out '" + (dir / "out2").string() +
        "' --do 'snapshot a.json; wait 500ms; snapshot b.json' | true; exit \\${PIPESTATUS[0]}\"";
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    EXPECT_TRUE(fs::exists(dir / "out2" / "b.json"));
}

// An --out that exists but takes no file is found before anything is simulated, with the status of one
// that cannot be created.
TEST(RunEndings, AnOutThatCannotBeWrittenIsAUsageError) {
    const fs::path dir = fresh_dir("out-dir");
    for (const char* program : {SIGGEN_SIM_BINARY, SIGGEN_EMU_BINARY}) {
        const support::Result cannot_create = support::run_program(
            {program, "--out", "/proc/self/no/such", "--do", "wait 60s; snapshot a.json"}, dir);
        const support::Result read_only =
            support::run_program({program, "--out", "/proc/self", "--do", "wait 60s; snapshot a.json"}, dir);
        EXPECT_EQ(cannot_create.status, 2) << cannot_create.err;
        EXPECT_EQ(read_only.status, 2) << read_only.err;
        EXPECT_NE(read_only.err.find("--out /proc/self: cannot write files in it"), std::string::npos)
            << read_only.err;
        EXPECT_LT(read_only.wall_s, 10.0) << "nothing simulated";
    }
}

// Chip peripherals the board does not model, touched by an image: the run stops with exit status 70
// naming the peripheral and the register, whether its clock is on or off (our core: unicorn's runner
// wants the firmware's symbols, which a hand-made image has not).
struct Touch {
    const char* name;
    uint32_t addr;
    bool write;
    const char* says;
};

std::vector<uint16_t> code_for(const Touch& t) {
    // ldr r0, [pc, #4]; ldr r1, [pc, #8]; str r1, [r0] (or ldr r1, [r0]); b .; .word addr; .word value
    const uint16_t access = t.write ? 0x6001 : 0x6801;
    return {
        0x4801, 0x4902, access, 0xE7FE, static_cast<uint16_t>(t.addr), static_cast<uint16_t>(t.addr >> 16),
        0xCCCC, 0x0000};
}

TEST(RunEndings, UnmodelledPeripheralsStopTheRunNamingTheRegister) {
    const fs::path dir = fresh_dir("unmodelled");
    for (const Touch& t :
         {Touch{"watchdog", 0x40003000u, true,
                "0x40003000: no peripheral model at this address: IWDG KR (offset 0x000)"},
          Touch{"timer freeze", 0x40015808u, true,
                "0x40015808: no peripheral model at this address: DBGMCU APB1_FZ (offset 0x008)"},
          Touch{"ADC, clock off", 0x40012400u, false,
                "0x40012400: no peripheral model at this address: ADC ISR (offset 0x000)"},
          Touch{"USART2, clock off", 0x40004400u, false,
                "0x40004400: no peripheral model at this address: USART2 CR1 (offset 0x000)"},
          Touch{"device ID", 0x1FFFF7ACu, false,
                "0x1FFFF7AC: no peripheral model at this address: device ID UID[31:0] (offset 0x000)"}}) {
        support::ChipImage image;
        image.reset = support::kFlash + 0x101u;
        image.code = code_for(t);
        const fs::path elf = dir / "image.elf";
        support::write_elf(elf, image.bytes());
        for (const char* core : {"cm0"}) {
            SCOPED_TRACE(std::string(t.name) + " on " + core);
            const support::Result r =
                support::run_program({SIGGEN_EMU_BINARY, "--core", core, "--elf", elf.string(), "--out",
                                      (dir / "out").string(), "--do", "wait 10ms"},
                                     dir);
            EXPECT_EQ(r.status, 70) << r.err;
            EXPECT_NE(r.err.find(t.says), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("HardFault"), std::string::npos) << r.err;
        }
    }
}

using support::Client;
using support::free_port;

// A debugger's view of the peripherals: whole register blocks read (reserved and write-only words as
// 0, nothing changed by the reads), every word 0 while the clock is off, halfword writes to a timer
// taken, byte writes refused where the chip refuses them; the point limits of the Cortex-M0.
TEST(RunEndings, DebuggerReadsWholeRegisterBlocks) {
    for (const char* core : {"cm0", "unicorn"}) {
        SCOPED_TRACE(core);
        const fs::path dir = fresh_dir(std::string("debug-blocks-") + core);
        const uint16_t port = free_port();
        support::Emu emu({"--core", core, "--gdb", std::to_string(port), "--out", (dir / "out").string(),
                          "--do", "wait 1s"},
                         dir);
        ASSERT_TRUE(emu.listening());
        Client c(port);
        ASSERT_GE(c.fd, 0);
        // At the reset vector the timer's clock is off: it reads as zeros.
        EXPECT_EQ(c.ask("m40000000,10"), std::string(32, '0'));
        // Boot: to the first pass of the main loop.
        const std::string show =
            gdb::hex_number(emu::ElfImage::load(SIGGEN_CHIP_ELF).require("Show_DDS_Screen").value & ~1u);
        ASSERT_EQ(c.ask("Z1," + show + ",2"), "OK");
        ASSERT_EQ(c.ask("c").substr(0, 3), "T05");
        ASSERT_EQ(c.ask("z1," + show + ",2"), "OK");
        // TIM2, SPI1 and DMA1 whole: 0x54, 0x24 and 0x90 bytes, twice the same.
        for (const char* block : {"m40000000,54", "m40013000,24", "m40020000,90"}) {
            const std::string a = c.ask(block), b = c.ask(block);
            EXPECT_EQ(a.size(), 2 * std::stoul(std::string(block).substr(10), nullptr, 16))
                << block << ": " << a;
            EXPECT_EQ(a, b) << block;
        }
        EXPECT_EQ(c.ask("m40000000,54").substr(2 * 0x14, 8), "00000000") << "EGR is write-only";
        EXPECT_EQ(c.ask("m40000000,54").substr(2 * 0x30, 8), "00000000") << "TIM2 has no RCR: reserved";
        EXPECT_EQ(c.ask("m40013000,24").substr(2 * 0x0C, 8), "00000000") << "SPI DR: nothing received";
        // TIM2 PSC by halfword (479 -> 239), read back as a word; a byte write is refused (the timers
        // take halfwords and words).
        EXPECT_EQ(c.ask("m40000028,4"), "df010000");
        EXPECT_EQ(c.ask("M40000028,2:ef00"), "OK");
        EXPECT_EQ(c.ask("m40000028,4"), "ef000000");
        EXPECT_EQ(c.ask("M40000028,1:10"), "E0e");
        // An unmodelled peripheral's registers are not made up.
        EXPECT_EQ(c.ask("m40003000,4"), "E0e");
        // Four breakpoints, two watchpoints.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(c.ask("Z1,80001" + std::to_string(i) + "0,2"), "OK");
        EXPECT_EQ(c.ask("Z0,8000200,2"), "E16");
        EXPECT_EQ(c.ask("Z2,20000000,4"), "OK");
        EXPECT_EQ(c.ask("Z2,20000010,4"), "OK");
        EXPECT_EQ(c.ask("Z3,20000020,4"), "E16");
        c.ask("D");
        EXPECT_EQ(emu.wait(60s), 0);
    }
}

} // namespace
