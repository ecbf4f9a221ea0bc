// Every file a run writes names the program that wrote it, if it names one: a capture of siggen-emu's
// run is siggen-emu's, in each format (VCD, CSV, scope PNG), as are its screenshots and snapshots,
// from the steps and from the debugger's monitor commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "emu/gdb/rsp.h"
#include "support/gdb_session.h"
#include "support/program.h"
#include "support/rsp_client.h"

#ifndef SIGGEN_EMU_BINARY
#error "SIGGEN_EMU_BINARY and SIGGEN_CHIP_ELF come from emu/CMakeLists.txt"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::fresh_dir;
using support::read_text;

// The program names in a file's bytes, in order.
std::vector<std::string> names_in(const std::string& bytes) {
    std::vector<std::string> names;
    for (std::size_t at = bytes.find("siggen-"); at != std::string::npos; at = bytes.find("siggen-", at + 1))
        names.push_back(bytes.substr(at, 10));
    return names;
}

void expect_own_names(const fs::path& out, const std::string& program, std::size_t files) {
    std::size_t seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        ++seen;
        SCOPED_TRACE(e.path().string());
        const std::string text = read_text(e.path());
        for (const std::string& n : names_in(text))
            EXPECT_EQ(n, program);
        if (e.path().extension() == ".vcd") {
            EXPECT_NE(text.find("$version " + program + " $end"), std::string::npos);
        }
    }
    EXPECT_EQ(seen, files);
}

TEST(Exports, EveryFileNamesItsOwnProgram) {
    for (const char* path : {SIGGEN_SIM_BINARY, SIGGEN_EMU_BINARY}) {
        const std::string program = fs::path(path).filename().string();
        SCOPED_TRACE(program);
        const fs::path dir = fresh_dir("exports-" + program), out = dir / "out";
        const support::Result r = support::run_program(
            {path, "--out", out.string(), "--do",
             "wait 1200ms; screenshot a.png; snapshot a.json; capture 5ms c.vcd; capture 5ms c.csv; "
             "capture 5ms c.png"},
            dir);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_own_names(out, program, 5);
    }
    // The monitor's screenshot and snapshot, under the debugger.
    const fs::path dir = fresh_dir("exports-monitor"), out = dir / "out";
    const uint16_t port = support::free_port();
    support::Emu emu({"--gdb", std::to_string(port), "--out", out.string()}, dir);
    emu.listening(); // if it does not, the connection below fails
    support::Client c(port);
    ASSERT_GE(c.fd, 0) << read_text(dir / "emu.stderr.txt");
    for (const char* command : {"screenshot m.png", "snapshot m.json"})
        EXPECT_NE(c.ask("qRcmd," + gdb::to_hex(command)), "<timeout>");
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_EQ(emu.wait(60s), 0);
    expect_own_names(out, "siggen-emu", 2);
}

} // namespace
