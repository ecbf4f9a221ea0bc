// What the programs say about input they cannot use, as a user runs them: a chip image that is not an
// ELF file says so, and a siggen.bin or siggen.hex (told by name or by content) is pointed to the ELF;
// whatever a user typed or fed in (a binary script, a terminal escape, a 5000-digit number) is quoted
// escaped and cut to a readable length, in the steps' messages, the options', the parser's and the
// debugger's monitor commands alike.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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
using support::Result;

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// True when `text` is well-formed UTF-8 (by the C library's converter, not the programs' own).
bool valid_utf8(const std::string& text) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in = text;
    char* src = in.data();
    std::size_t left = in.size();
    std::vector<char> buf(4 * in.size() + 4);
    char* dst = buf.data();
    std::size_t room = buf.size();
    const std::size_t r = iconv(cd, &src, &left, &dst, &room);
    iconv_close(cd);
    return r != static_cast<std::size_t>(-1) && left == 0;
}

// A message a terminal shows as written: UTF-8, no control bytes but the newlines ending its lines, no
// line longer than `max_line` bytes.
void expect_readable(const std::string& err, std::size_t max_line) {
    EXPECT_TRUE(valid_utf8(err)) << err;
    for (const char c : err) {
        const auto u = static_cast<unsigned char>(c);
        EXPECT_FALSE((u < 0x20 && c != '\n') || u == 0x7F) << "control byte " << int{u} << " in: " << err;
    }
    std::size_t start = 0;
    while (start < err.size()) {
        const std::size_t end = std::min(err.find('\n', start), err.size());
        EXPECT_LE(end - start, max_line) << err.substr(start, end - start);
        start = end + 1;
    }
}

struct Case {
    std::string what;
    std::vector<std::string> args; // argv[0] is the program
    std::vector<std::string> says, never;
};

void run_cases(const fs::path& dir, const std::vector<Case>& cases, std::size_t max_line) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        std::vector<std::string> argv = c.args;
        if (std::find(argv.begin(), argv.end(), "--out") == argv.end())
            argv.insert(argv.end(), {"--out", out.string()});
        const Result r = support::run_program(argv, dir, 60s);
        EXPECT_EQ(r.status, 2) << r.err;
        for (const std::string& part : c.says)
            EXPECT_NE(r.err.find(part), std::string::npos) << "missing \"" << part << "\" in: " << r.err;
        for (const std::string& part : c.never)
            EXPECT_EQ(r.err.find(part), std::string::npos) << "\"" << part << "\" in: " << r.err;
        expect_readable(r.err, max_line);
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "files were written";
    }
}

// The target build writes siggen.bin and siggen.hex beside siggen.elf; so does the emulator's build of
// the chip image. Given as --elf, each says it is not an ELF file and names the ELF beside it; a copy
// without an ELF beside it, by any name, is told by its content and pointed to build/target/siggen.elf.
// A short text file is not an ELF file (not a truncated one), and one that starts as an ELF is.
TEST(InputMessages, AChipImageThatIsNotAnElfFilePointsToTheElf) {
    const fs::path dir = fresh_dir("not-elf");
    const fs::path elf = SIGGEN_CHIP_ELF, bin = fs::path(elf).replace_extension(".bin"),
                   hex = fs::path(elf).replace_extension(".hex");
    ASSERT_TRUE(fs::exists(bin) && fs::exists(hex)) << "the build writes them beside " << elf;
    fs::create_directories(dir / "alone");
    fs::copy_file(bin, dir / "alone" / "siggen.bin");
    fs::copy_file(hex, dir / "alone" / "siggen.hex");
    fs::copy_file(bin, dir / "alone" / "image.dat");
    fs::copy_file(hex, dir / "alone" / "firmware.txt");
    write_bytes(dir / "notes.elf", "hello\n");
    write_bytes(dir / "empty.elf", "");
    write_bytes(dir / "short.elf", read_text(elf).substr(0, 40));
    std::string noise;
    for (int i = 0; i < 512; ++i)
        noise += static_cast<char>((i * 167 + 13) & 0xFF);
    write_bytes(dir / "noise.raw", noise);

    const std::string emu = SIGGEN_EMU_BINARY;
    const std::string there = "--elf " + elf.string() + ", which the build wrote beside it";
    const std::string target = "--elf the ELF the build writes beside it, e.g. build/target/siggen.elf";
    const std::string a = (dir / "alone").string() + "/";
    const std::vector<Case> cases = {
        {"six bytes of text",
         {emu, "--elf", (dir / "notes.elf").string(), "--do", "wait 1s"},
         {"notes.elf: not an ELF file"},
         {"truncated", "looks like"}},
        {"an empty file",
         {emu, "--elf", (dir / "empty.elf").string(), "--do", "wait 1s"},
         {"not an ELF file"},
         {}},
        {"the start of an ELF",
         {emu, "--elf", (dir / "short.elf").string(), "--do", "wait 1s"},
         {"short.elf: truncated ELF header"},
         {"not an ELF file"}},
        {"the build's siggen.bin",
         {emu, "--elf", bin.string(), "--do", "wait 1s"},
         {bin.string() + ": not an ELF file", "a raw binary image (as objcopy writes siggen.bin)", there},
         {}},
        {"the build's siggen.hex",
         {emu, "--core", "unicorn", "--elf", hex.string(), "--do", "wait 1s"},
         {hex.string() + ": not an ELF file", "an Intel HEX file (as objcopy writes siggen.hex)", there},
         {}},
        {"siggen.bin alone",
         {emu, "--elf", a + "siggen.bin", "--do", "wait 1s"},
         {"raw binary image", target},
         {"wrote beside"}},
        {"siggen.hex alone",
         {emu, "--elf", a + "siggen.hex", "--do", "wait 1s"},
         {"Intel HEX file", target},
         {}},
        {"a raw binary by its vector table",
         {emu, "--elf", a + "image.dat", "--do", "wait 1s"},
         {"image.dat: not an ELF file", "raw binary image", target},
         {}},
        {"Intel HEX by its records",
         {emu, "--elf", a + "firmware.txt", "--do", "wait 1s"},
         {"firmware.txt: not an ELF file", "Intel HEX file", target},
         {}},
        {"bytes that are neither",
         {emu, "--elf", (dir / "noise.raw").string(), "--do", "wait 1s"},
         {"noise.raw: not an ELF file"},
         {"looks like"}},
    };
    run_cases(dir, cases, 600);
}

// User text in messages: escaped (\xNN for control characters and bytes that are not UTF-8, UTF-8 text
// as it is) and cut in the middle to 40 characters, in a step, a script file, an option's value and
// the option parser's own messages; a path is escaped the same way.
TEST(InputMessages, UserTextIsQuotedEscapedAndShort) {
    const fs::path dir = fresh_dir("quoted-input");
    const std::string sim = SIGGEN_SIM_BINARY, emu = SIGGEN_EMU_BINARY;
    const std::string digits(5000, '9');
    // A script that is a binary file: its first word holds an ELF's magic, terminal escapes, a byte
    // that begins no UTF-8 sequence and a Chinese character; a later line is 3000 bytes of noise.
    std::string binary = "\x7F"
                         "ELF\x01\x02\x1B[31m\xC3(\xE6\xB3\xA2rest\n";
    write_bytes(dir / "binary.steps", binary);
    std::string noise;
    for (int i = 0; i < 3000; ++i) {
        char c = static_cast<char>((i * 73 + 41) & 0xFF);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '#') c = 'x';
        noise += c;
    }
    write_bytes(dir / "noise.steps", "wait 1s\n" + noise + "\n");
    write_bytes(dir / "long.steps", "wait 1s\npress R " + digits + "ms\n");
    write_bytes(dir / "notes.elf", "hello\n");
    write_bytes(dir / "file", "a file where a directory would be\n");
    // Cut in the middle: the first 19 characters, "...", the last 18.
    // (Built up in place: GCC 12's -Wrestrict misreads the chain of operator+ at -O3.)
    std::string cut = "\"";
    cut.append(19, '9');
    cut += "...";
    const std::vector<Case> cases = {
        {"a 5000-digit duration",
         {sim, "--do", "wait " + digits + "s"},
         {"step 1: wait: bad duration " + cut + std::string(17, '9') + "s\" (too many digits"},
         {}},
        {"a 5000-digit duration in a script",
         {sim, "--script", (dir / "long.steps").string()},
         {"long.steps: line 2: press: bad duration " + cut + std::string(16, '9') + "ms\""},
         {}},
        {"a binary script",
         {sim, "--script", (dir / "binary.steps").string()},
         {"line 1: unknown step \"\\x7Felf\\x01\\x02\\x1B[31m\\xC3(\xE6\xB3\xA2rest\""},
         {}},
        {"3000 bytes of noise in a script",
         {sim, "--script", (dir / "noise.steps").string()},
         {"line 2: unknown step \"", "...", "\" (expected wait, press"},
         {}},
        {"a step in Chinese",
         {sim, "--do", "wait 1s; \xE7\xAD\x89\xE5\xBE\x85 1s"},
         {"step 2: unknown step \"\xE7\xAD\x89\xE5\xBE\x85\""},
         {}},
        {"a terminal escape in --vcd-timescale",
         {sim, "--vcd-timescale", "1\x1B[2Jns", "--do", "wait 1s"},
         {"--vcd-timescale: VCD timescale \"1\\x1B[2Jns\": expected"},
         {}},
        {"a bell in --fail",
         {sim, "--fail", "HAL_\x07Init", "--do", "wait 1s"},
         {"--fail HAL_\\x07Init: unknown call \"HAL_\\x07Init\""},
         {}},
        {"a 5000-digit --scale (the parser's message)",
         {sim, "--scale", digits, "--do", "wait 1s"},
         {"--scale", "999...999", "Run with --help"},
         {}},
        {"a control byte in a missing --script",
         {sim, "--script", (dir / "no\x01such").string()},
         {"no\\x01such"},
         {}},
        {"a control byte in an --out that cannot be made",
         {sim, "--do", "snapshot s.json", "--out", (dir / "file" / "o\x02ut").string()},
         {"cannot create the directory", "o\\x02ut"},
         {}},
        {"a control byte in --gdb",
         {emu, "--gdb", "host\x01:12ab", "--do", "wait 1s"},
         {"--gdb \"host\\x01:12ab\": expected PORT or HOST:PORT"},
         {}},
        {"a control byte in the --elf path",
         {emu, "--elf", (dir / "notes.elf").string() + "\x1B", "--do", "wait 1s"},
         {"notes.elf\\x1B"},
         {}},
    };
    run_cases(dir, cases, 500);
}

// The debugger's monitor commands quote the way the steps do: a word with control bytes, escaped;
// a long one cut in the middle.
TEST(InputMessages, MonitorRepliesQuoteTheSameWay) {
    const fs::path dir = fresh_dir("monitor-quoting");
    const uint16_t port = support::free_port();
    support::Emu emu({"--gdb", std::to_string(port), "--out", (dir / "out").string()}, dir);
    emu.listening(); // if it does not, the connection below fails
    support::Client c(port);
    ASSERT_GE(c.fd, 0) << read_text(dir / "emu.stderr.txt");
    const auto monitor = [&](const std::string& command) {
        const auto text = gdb::from_hex(c.ask("qRcmd," + gdb::to_hex(command)));
        return text ? *text : std::string("<not hex>");
    };
    const std::string escaped = monitor("fr\x1B[2Job");
    EXPECT_EQ(escaped.rfind("monitor: unknown command 'fr\\x1B[2Job' (", 0), 0u) << escaped;
    const std::string long_word = monitor("reg " + std::string(300, 'r') + "1");
    EXPECT_NE(long_word.find("no register '" + std::string(19, 'r') + "..." + std::string(17, 'r') + "1'"),
              std::string::npos)
        << long_word;
    expect_readable(long_word, 200);
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_EQ(emu.wait(60s), 0);
}

} // namespace
