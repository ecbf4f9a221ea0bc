// The chip-image layer both cores share: which images it runs and how it refuses the others, the
// firmware's names checked against the built image, and the same image giving the same settings,
// fatal stops and call timing on our core and on unicorn.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/chip_cpu.h"
#include "support/chip_elf.h"
#include "support/program.h"

#ifndef SIGGEN_CHIP_ELF
#error "SIGGEN_CHIP_ELF comes from emu/CMakeLists.txt"
#endif
#ifndef SIGGEN_EMU_BINARY
#error "SIGGEN_EMU_BINARY comes from emu/CMakeLists.txt"
#endif

namespace {

using emu::ChipImage;
using emu::FirmwareName;
using support::FlashImage;
using support::ImageSymbol;

constexpr uint32_t kFlash = 0x08000000u, kRamTop = 0x20004000u;
constexpr uint16_t kSelf = 0xE7FE; // b .
const char* const kCores[] = {"cm0", "unicorn"};

// ---- the firmware's names -----------------------------------------------------------------------------

// What the form of `s` lacks for `n` ("" when it fits).
std::string misfit(const FirmwareName& n, const emu::ElfSymbol& s) {
    if (n.kind == FirmwareName::Kind::Function && !s.function) return "not a function";
    if (n.kind == FirmwareName::Kind::Variable && (s.function || s.size != n.size))
        return "a variable of " + std::to_string(s.size) + " bytes, " + std::to_string(n.size) + " wanted";
    return "";
}

// Every name the emulator reads is in the built image, in the form it is read in (a setting renamed,
// retyped or made a function fails here), and the layer takes the image as the firmware's. The chip
// figures and the debugger sessions break on and time the functions listed after them.
TEST(FirmwareNames, TheBuiltImageHasEachInTheFormTheEmulatorReads) {
    const emu::ElfImage elf = emu::ElfImage::load(SIGGEN_CHIP_ELF);
    for (const FirmwareName& n : emu::kFirmwareNames) {
        const auto s = elf.find(n.name);
        if (!s) {
            ADD_FAILURE() << "the chip image has no " << n.name << " (" << n.use << ")";
            continue;
        }
        EXPECT_EQ(misfit(n, *s), "") << n.name << " (" << n.use << ")";
    }
    for (const char* f : {"Wave_Buffer_Fill", "Show_DDS_Screen", "Show_PWM_Screen"}) {
        const auto s = elf.find(f);
        EXPECT_TRUE(s && s->function) << "the chip image has no function " << f;
    }
    const ChipImage image = ChipImage::load(SIGGEN_CHIP_ELF);
    EXPECT_TRUE(image.has_firmware_state());
    EXPECT_EQ(image.text_end(), elf.find("_etext")->value);
    // The heap's and the stack's figures, from the bounds' names, within their reserves after the
    // first screens are drawn.
    const auto chip = emu::make_chip_cpu("cm0", SIGGEN_CHIP_ELF);
    chip->power_on();
    chip->run_for(sim::ms(1600));
    const std::optional<uint32_t> heap = chip->heap_used(), stack = chip->stack_peak();
    ASSERT_TRUE(heap && stack);
    EXPECT_LE(*heap, 0x200u); // _Min_Heap_Size
    EXPECT_GT(*stack, 0u);
    EXPECT_LE(*stack, 0x400u); // _Min_Stack_Size
}

// ---- which images run ---------------------------------------------------------------------------------

// Every name of the list in its form: settings and the buffer in RAM, functions in flash.
std::vector<ImageSymbol> firmware_symbols() {
    std::vector<ImageSymbol> v;
    uint32_t ram = 0x20000000u, code = kFlash + 0x101u;
    for (const FirmwareName& n : emu::kFirmwareNames) {
        if (n.kind == FirmwareName::Kind::Function) {
            v.push_back({n.name, code, 4, true});
            code += 4;
        } else {
            v.push_back({n.name, ram, n.size, false});
            ram += (n.size + 7u) & ~3u;
        }
    }
    return v;
}

std::vector<ImageSymbol> without(std::vector<ImageSymbol> v, const std::vector<std::string>& names) {
    std::erase_if(v, [&](const ImageSymbol& s) { return std::ranges::find(names, s.name) != names.end(); });
    return v;
}

std::vector<ImageSymbol> with(std::vector<ImageSymbol> v, const ImageSymbol& changed) {
    std::erase_if(v, [&](const ImageSymbol& s) { return s.name == changed.name; });
    v.push_back(changed);
    return v;
}

struct ImageCase {
    const char* name;
    std::vector<ImageSymbol> symbols;
    std::size_t flash_bytes = 0x240;
    // Refused: every text listed is in the message. Run: whether it holds the settings.
    std::vector<std::string> refused;
    bool state = false;
};

const std::vector<ImageCase>& image_cases() {
    static const std::vector<ImageCase> cases = {
        {"BareWithoutSymbols", {}, 0x240, {}, false},
        {"BareWithTheLinkersAndHandlersNames",
         {{"end", 0x20000100u, 0, false},
          {"_estack", kRamTop, 0, false},
          {"Default_Handler", kFlash + 0x201u, 2, true},
          {"Error_Handler", kFlash + 0x101u, 4, true}},
         0x240,
         {},
         false},
        {"TheFirmwaresNames", firmware_symbols(), 0x240, {}, true},
        {"TheFirmwaresWithoutTheOptionalOnes",
         without(firmware_symbols(), {"heap_end", "_etext", "end"}),
         0x240,
         {},
         true},
        {"ASettingWithoutASize",
         {{"mune_1", 0x20000000u, 0, false}},
         0x240,
         {"t.elf: neither the firmware's image nor a bare one: mune_1 is 0 bytes, not the 1 of a setting; "
          "no set_index (a setting)",
          "no DualSine12bit (the DAC's sample buffer); no Error_Handler (the fatal stop: a masked spin in "
          "it); "
          "no Default_Handler",
          "an image has them all, or none of the settings and no sample buffer)"}},
        {"OneSettingMissing",
         without(firmware_symbols(), {"frequency2"}),
         0x240,
         {"bare one: no frequency2 (a setting) ("}},
        {"ASettingOfAnotherType",
         with(firmware_symbols(), {"amplitude", 0x20000200u, 8, false}),
         0x240,
         {"bare one: amplitude is 8 bytes, not the 4 of a setting ("}},
        {"TheSampleBufferOfAnotherSize",
         with(firmware_symbols(), {"DualSine12bit", 0x20000200u, 100, false}),
         0x240,
         {"DualSine12bit is 100 bytes, not the 200 of the DAC's sample buffer"}},
        {"ErrorHandlerNotAFunction",
         with(firmware_symbols(), {"Error_Handler", 0x20000300u, 4, false}),
         0x240,
         {"Error_Handler is not a function"}},
        {"ASettingAFunction",
         with(firmware_symbols(), {"duty", kFlash + 0x181u, 2, true}),
         0x240,
         {"duty is a function, not a setting"}},
        {"BareWithAHeapEndOfAnotherSize",
         {{"heap_end", 0x20000000u, 2, false}},
         0x240,
         {"heap_end is 2 bytes, not the 4 of the heap's end"}},
        {"ASegmentBeyondTheFlash", {}, 0x20002, {"t.elf: a segment lies outside the chip's flash"}},
    };
    return cases;
}

class ImageRule : public testing::TestWithParam<ImageCase> {};

TEST_P(ImageRule, RunsOrIsRefusedWithOneMessage) {
    const ImageCase& c = GetParam();
    FlashImage flash(c.flash_bytes);
    flash.vector(0, kRamTop).vector(1, kFlash + 0x201u).code(0x200, {kSelf});
    const std::vector<uint8_t> file = support::chip_elf(flash.bytes(), c.symbols);
    try {
        const ChipImage image(emu::ElfImage::parse(file, "t.elf"), "t.elf");
        EXPECT_TRUE(c.refused.empty()) << "taken";
        EXPECT_EQ(image.has_firmware_state(), c.state);
        const emu::ChipMemories memories(image);
        EXPECT_EQ(image.settings(memories).has_value(), c.state);
        EXPECT_EQ(image.dac_buffer(memories).has_value(), c.state);
    } catch (const std::runtime_error& e) {
        const std::string m = e.what();
        ASSERT_FALSE(c.refused.empty()) << m;
        for (const std::string& part : c.refused)
            EXPECT_NE(m.find(part), std::string::npos) << "\"" << part << "\" not in:\n" << m;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ImageRule, testing::ValuesIn(image_cases()),
                         [](const testing::TestParamInfo<ImageCase>& i) {
                             return std::string(i.param.name);
                         });

// ---- the same on both cores ------------------------------------------------------------------------------

// A bare image: SP at the top of RAM, reset at 0x100 with `code`, HardFault and every other vector
// given to a `b .` at 0x200.
FlashImage bare(const std::vector<uint16_t>& code) {
    FlashImage f(0x240);
    f.vector(0, kRamTop).vector(1, kFlash + 0x101u).vector(3, kFlash + 0x201u).vector(15, kFlash + 0x201u);
    f.code(0x100, code).code(0x200, {kSelf});
    return f;
}

// ldr r0, =SYST_CSR; ldr r1, =999; str r1, [r0, #4] (LOAD); movs r1, #7; str r1, [r0] (CTRL: on,
// interrupt, processor clock); b . ; with the literals at 0x110.
FlashImage systick_then_idle() {
    FlashImage f = bare({0x4803, 0x4904, 0x6041, 0x2107, 0x6001, kSelf});
    f.word(0x110, 0xE000E010u).word(0x114, 999);
    return f;
}

struct EmuRun {
    support::Result result;
    std::string snapshot;
};

EmuRun run_emu(const char* core, const std::string& tag, const FlashImage& flash,
               const std::vector<ImageSymbol>& symbols) {
    const support::fs::path dir = support::fresh_dir("chip-image-" + tag + "-" + core);
    support::write_file(dir / "image.elf", support::chip_elf(flash.bytes(), symbols));
    EmuRun r;
    r.result = support::run_program({SIGGEN_EMU_BINARY, "--core", core, "--elf", (dir / "image.elf").string(),
                                     "--out", (dir / "out").string(), "--do", "wait 20ms; snapshot s.json"},
                                    dir, std::chrono::seconds(60));
    r.snapshot = support::read_text(dir / "out" / "s.json");
    if (!testing::Test::HasFailure()) support::fs::remove_all(dir);
    return r;
}

// A bare image runs on both cores with its settings and sample buffer absent, and both write the
// same snapshot of it.
TEST(BothCores, RunABareImageWithTheSettingsAbsent) {
    std::vector<std::string> snapshots;
    for (const char* core : kCores) {
        const EmuRun r = run_emu(core, "bare", bare({kSelf}), {});
        EXPECT_EQ(r.result.status, 0) << core << ": " << r.result.err;
        const nlohmann::json j = nlohmann::json::parse(r.snapshot, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << core << ": " << r.snapshot;
        EXPECT_TRUE(j.at("settings").is_null()) << core;
        EXPECT_TRUE(j.at("dds").at("buffer").is_null()) << core;
        EXPECT_EQ(j.at("fatal"), false) << core;
        EXPECT_EQ(j.at("time_s"), 0.02) << core;
        snapshots.push_back(r.snapshot);
    }
    EXPECT_EQ(snapshots[0], snapshots[1]);
}

// An image with some of the firmware's names but not all is refused by both cores, with the same
// message, before anything runs.
TEST(BothCores, RefuseAnImageWithSomeOfTheFirmwaresNamesAlike) {
    std::vector<std::string> messages;
    for (const char* core : kCores) {
        const EmuRun r = run_emu(core, "partial", bare({kSelf}), {{"mune_1", 0x20000000u, 0, false}});
        EXPECT_EQ(r.result.status, 2) << core;
        EXPECT_NE(r.result.err.find("mune_1 is 0 bytes, not the 1 of a setting"), std::string::npos)
            << core << ": " << r.result.err;
        EXPECT_EQ(r.snapshot, "") << core;
        std::string m = r.result.err;
        m.erase(0, m.find("image.elf: ")); // after the directory, which is the core's own
        messages.push_back(m);
    }
    EXPECT_EQ(messages[0], messages[1]);
}

struct StopCase {
    const char* name;
    FlashImage flash;
    std::vector<ImageSymbol> symbols;
    bool fatal;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<StopCase>& stop_cases() {
    static const std::vector<StopCase> cases = {
        // cpsid i; b . : the fatal stop where the code is Error_Handler's, an idle loop elsewhere.
        {"MaskedSpinInErrorHandler",
         bare({0xB672, kSelf}),
         {{"Error_Handler", kFlash + 0x101u, 4, true}},
         true},
        {"MaskedSpinElsewhere", bare({0xB672, kSelf}), {{"Other", kFlash + 0x101u, 4, true}}, false},
        // The same spin with interrupts enabled is no fatal stop.
        {"UnmaskedSpinInErrorHandler", bare({kSelf}), {{"Error_Handler", kFlash + 0x101u, 2, true}}, false},
        // SysTick's interrupt taken to a handler named Default_Handler, or to one of another name.
        {"InterruptToDefaultHandler",
         systick_then_idle(),
         {{"Default_Handler", kFlash + 0x201u, 2, true}},
         true},
        {"InterruptToItsHandler",
         systick_then_idle(),
         {{"SysTick_Handler", kFlash + 0x201u, 2, true}},
         false},
        // An undefined instruction: the HardFault, whatever the names.
        {"HardFault", bare({0xDE00}), {}, true},
        // push {r0-r7}; b back: the stack runs below RAM, the HardFault cannot be stacked: lock-up.
        {"StackBelowRam", bare({0xB4FF, 0xE7FD}), {}, true},
        // No vectors at all (SP 0, reset 0): lock-up.
        {"VectorsZero", FlashImage(0x240), {}, true},
    };
    return cases;
}

class FatalStop : public testing::TestWithParam<StopCase> {};

TEST_P(FatalStop, IsTheSameOnBothCores) {
    const StopCase& c = GetParam();
    for (const char* core : kCores) {
        const EmuRun r = run_emu(core, c.name, c.flash, c.symbols);
        EXPECT_EQ(r.result.status, c.fatal ? 3 : 0) << core << ": " << r.result.err;
        EXPECT_NE(r.snapshot.find(c.fatal ? "\"fatal\": true" : "\"fatal\": false"), std::string::npos)
            << core << ": " << r.snapshot;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, FatalStop, testing::ValuesIn(stop_cases()),
                         [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// A function called in a loop while SysTick interrupts every 1000 cycles: every call's own work is
// the function's alone, on both cores, and so is every handler's.
//   0x100  ldr r0, =SYST_CSR; ldr r1, =999; str r1, [r0, #4]; movs r1, #0; str r1, [r0, #8];
//          movs r1, #7; str r1, [r0]; loop: bl work; b loop
//   0x140  work: movs r2, #200; 1: subs r2, #1; bne 1b; bx lr     (2 + 2 * 200 instructions)
//   0x180  SysTick: movs r3, #1; bx lr                             (2 instructions, 1 + 3 cycles)
class CallTiming : public testing::TestWithParam<std::string> {};

TEST_P(CallTiming, OwnWorkLeavesOutTheInterrupts) {
    FlashImage f(0x240);
    f.vector(0, kRamTop).vector(1, kFlash + 0x101u).vector(3, kFlash + 0x201u).vector(15, kFlash + 0x181u);
    f.code(0x100, {0x4805, 0x4906, 0x6041, 0x2100, 0x6081, 0x2107, 0x6001});
    f.code(0x10E, support::thumb_bl(0x10E, 0x140)).code(0x112, {0xE7FC});
    f.word(0x118, 0xE000E010u).word(0x11C, 999);
    f.code(0x140, {0x22C8, 0x3A01, 0xD1FD, 0x4770});
    f.code(0x180, {0x2301, 0x4770});
    f.code(0x200, {kSelf});
    const support::fs::path dir = support::fresh_dir("chip-image-timing-" + GetParam());
    support::write_file(dir / "image.elf",
                        support::chip_elf(f.bytes(), {{"work", kFlash + 0x141u, 8, true}}));

    const auto chip = emu::make_chip_cpu(GetParam(), (dir / "image.elf").string());
    std::vector<emu::CallRecord> calls;
    std::vector<emu::ExceptionRecord> exceptions;
    chip->watch_calls("work", [&](const emu::CallRecord& r) { calls.push_back(r); });
    std::size_t second = 0; // a second watch on the same function sees each call once
    chip->watch_calls("work", [&](const emu::CallRecord&) { ++second; });
    chip->on_exception_return = [&](const emu::ExceptionRecord& r) { exceptions.push_back(r); };
    chip->power_on();
    chip->run_for(sim::ms(5));
    support::fs::remove_all(dir);

    const uint64_t ticks = chip->board().machine().cycle_ticks();
    ASSERT_GT(calls.size(), 10u);
    ASSERT_GT(exceptions.size(), 10u);
    int interrupted = 0;
    for (const emu::CallRecord& r : calls) {
        EXPECT_EQ(r.own, 402u);
        EXPECT_EQ(r.own_cycles, 802u) << "1 + 199 * (1 + 3) + 1 + 1 + 3, the interrupts' entries and returns "
                                         "excluded";
        EXPECT_EQ(r.depth, 0);
        EXPECT_EQ(r.sp, kRamTop);
        EXPECT_EQ((r.instructions - r.own) % 2, 0u) << "a handler's two instructions at a time";
        interrupted += r.instructions > r.own;
    }
    EXPECT_GT(interrupted, 0);
    EXPECT_EQ(second, calls.size());
    for (const emu::ExceptionRecord& r : exceptions) {
        EXPECT_EQ(r.exc, sim::kExcSysTick);
        EXPECT_EQ(r.own, 2u);
        EXPECT_EQ(r.own_cycles, 4u);
        EXPECT_EQ(r.instructions, 2u);
        EXPECT_EQ(r.frame, kRamTop - 32u);
        EXPECT_EQ(r.ticks, (16u + 4u + 16u) * ticks) << "entry, handler, return";
    }
    EXPECT_EQ(chip->exception_depth(), 0);
    EXPECT_FALSE(chip->fatal_stop());
}

INSTANTIATE_TEST_SUITE_P(Cores, CallTiming, testing::Values("cm0", "unicorn"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

} // namespace
