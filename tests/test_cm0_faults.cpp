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

#include "support/chip_image.h"

#ifndef SIGGEN_EMU_BINARY
#error "SIGGEN_EMU_BINARY comes from emu/CMakeLists.txt"
#endif

namespace {

namespace fs = std::filesystem;

using Image = support::ChipImage;
using support::kFlash;
using support::write_elf;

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
