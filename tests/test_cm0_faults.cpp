// Images that fault end as the chip would: siggen-emu (our core, the default) stops with the cause on
// stderr and exit status 3, whatever the image does, and never crashes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef SIGGEN_EMU_BINARY
#error "SIGGEN_EMU_BINARY comes from emu/CMakeLists.txt"
#endif

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFlash = 0x08000000u;

// A chip image of one loadable segment at the start of flash: a vector table (SP, reset, the rest)
// and code from 0x100.
struct Image {
    uint32_t sp = 0x20004000u, reset = 0, hard_fault = kFlash + 0x201u; // a `b .` at 0x200
    std::vector<uint16_t> code;                                         // at 0x100
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(0x204, 0);
        auto put32 = [&](uint32_t off, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b[off + static_cast<uint32_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        };
        put32(0, sp);
        put32(4, reset);
        put32(12, hard_fault);
        for (std::size_t i = 0; i < code.size(); ++i) {
            b[0x100 + 2 * i] = static_cast<uint8_t>(code[i]);
            b[0x101 + 2 * i] = static_cast<uint8_t>(code[i] >> 8);
        }
        b[0x200] = 0xFE; // b .
        b[0x201] = 0xE7;
        return b;
    }
};

// A 32-bit little-endian ARM ELF executable: header, one PT_LOAD program header, the bytes.
void write_elf(const fs::path& path, const std::vector<uint8_t>& seg) {
    std::vector<uint8_t> f(52 + 32, 0);
    auto put16 = [&](std::size_t off, uint16_t v) {
        f[off] = static_cast<uint8_t>(v);
        f[off + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](std::size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[off + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1, f[6] = 1;
    put16(16, 2);  // executable
    put16(18, 40); // ARM
    put32(20, 1);
    put32(24, kFlash);
    put32(28, 52); // program headers
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put16(46, 40);
    put32(52, 1); // PT_LOAD
    put32(56, 84);
    put32(60, kFlash);
    put32(64, kFlash);
    put32(68, static_cast<uint32_t>(seg.size()));
    put32(72, static_cast<uint32_t>(seg.size()));
    put32(76, 5);
    f.insert(f.end(), seg.begin(), seg.end());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

struct Case {
    const char* name;
    Image image;
    const char* cause; // on stderr
};

Image with(uint32_t sp, uint32_t reset, std::vector<uint16_t> code) {
    Image i;
    i.sp = sp;
    i.reset = reset;
    i.code = std::move(code);
    return i;
}

const Case kCases[] = {
    // Reset takes PC 0 without the Thumb bit; the HardFault cannot be stacked at SP 0.
    {"VectorsZero",
     [] {
         Image i = with(0, 0, {});
         i.hard_fault = 0;
         return i;
     }(),
     "lock-up: the stack is outside memory"},
    {"ResetWithoutThumbBit", with(0x20004000u, kFlash + 0x100u, {0xBF00}),
     "HardFault: execution with the Thumb bit clear"},
    // push {r0-r7}; b back: the stack runs below RAM, and the HardFault has nowhere to stack.
    {"StackBelowRam", with(0x20004000u, kFlash + 0x101u, {0xB4FF, 0xE7FD}),
     "lock-up: the stack is outside memory"},
    {"UndefinedInstruction", with(0x20004000u, kFlash + 0x101u, {0xDE00}),
     "HardFault: undefined instruction"},
    // ldr r0, [pc, #0]; bx r0; .word 0x40000001: execution in the peripheral space (execute-never).
    {"BranchIntoPeripherals", with(0x20004000u, kFlash + 0x101u, {0x4800, 0x4700, 0x0001, 0x4000}),
     "HardFault: instruction fetch from an address with no memory or execute-never"},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Cm0FaultImage : public testing::TestWithParam<Case> {};

TEST_P(Cm0FaultImage, EndsInTheFatalStopWithItsCause) {
    const Case& c = GetParam();
    const fs::path dir = fs::temp_directory_path() /
                         ("siggen-cm0-fault-" + std::string(c.name) + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path elf = dir / "image.elf", log = dir / "log.txt";
    write_elf(elf, c.image.bytes());
    const std::string cmd = std::string(SIGGEN_EMU_BINARY) + " --elf '" + elf.string() + "' --out '" +
                            (dir / "out").string() + "' --do 'wait 20ms; snapshot s.json' >'" + log.string() +
                            "' 2>&1";
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(raw != -1 && WIFEXITED(raw)) << "siggen-emu did not exit normally: " << text_of(log);
    const std::string out = text_of(log);
    std::printf("%s: %s", c.name, out.c_str());
    EXPECT_EQ(WEXITSTATUS(raw), 3) << out;
    EXPECT_NE(out.find(c.cause), std::string::npos) << "expected \"" << c.cause << "\" in:\n" << out;
    EXPECT_NE(out.find("fatal stop"), std::string::npos) << out;
    EXPECT_NE(text_of(dir / "out" / "s.json").find("\"fatal\": true"), std::string::npos);
    if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Images, Cm0FaultImage, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
