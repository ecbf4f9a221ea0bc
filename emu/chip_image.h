// The chip image as every core runs it: the image and what the board reads of the firmware by name
// (ChipImage), the chip's memories at power-on (ChipMemories), and the bookkeeping of exceptions and
// watched calls (ChipTiming). Our own core (emu::Cm0Cpu) and unicorn (emu::UnicornCpu) both hold
// these, so they load, check and read an image alike. No threads, no unicorn, no process exits:
// errors are exceptions whose message names the image and what is wrong.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/elf.h"
#include "sim/board/board_facts.h"
#include "sim/firmware/settings.h"
#include "sim/machine/system_block.h"
#include "sim/machine/time.h"

namespace emu {

constexpr uint32_t kFlashBase = sim::facts::kFlash.base, kFlashSize = sim::facts::kFlash.size;
constexpr uint32_t kRamBase = sim::facts::kRam.base, kRamSize = sim::facts::kRam.size;
// Power-on contents of RAM, so that the stack's high-water mark can be read afterwards.
constexpr uint32_t kRamPaint = 0xA5A5A5A5u;

// A name the emulator reads from the firmware's image (the firmware declares them in
// Core/Inc/chip_symbols.h).
struct FirmwareName {
    enum class Kind : uint8_t {
        Variable, // an object of `size` bytes
        Function,
        Address, // a linker-script symbol: only its address means something
    };
    enum class Need : uint8_t {
        State,    // the settings and the sample buffer: an image with any of them is the firmware's
        Required, // the firmware's image must have it too
        Optional, // a figure is unknown without it
    };
    const char* name = "";
    Kind kind = Kind::Address;
    uint32_t size = 0; // of a variable
    Need need = Need::Optional;
    const char* use = ""; // what it is read for
};

namespace detail {

// The names besides the settings.
inline constexpr FirmwareName kNamesBesideTheSettings[] = {
    {"DualSine12bit", FirmwareName::Kind::Variable, sizeof(sim::DacBuffer), FirmwareName::Need::State,
     "the DAC's sample buffer"},
    {"Error_Handler", FirmwareName::Kind::Function, 0, FirmwareName::Need::Required,
     "the fatal stop: a masked spin in it"},
    {"Default_Handler", FirmwareName::Kind::Function, 0, FirmwareName::Need::Required,
     "the fatal stop: an interrupt without a handler"},
    {"end", FirmwareName::Kind::Address, 0, FirmwareName::Need::Optional, "the heap's start"},
    {"_estack", FirmwareName::Kind::Address, 0, FirmwareName::Need::Optional, "the stack's top"},
    {"_etext", FirmwareName::Kind::Address, 0, FirmwareName::Need::Optional, "the code's end"},
    {"heap_end", FirmwareName::Kind::Variable, 4, FirmwareName::Need::Optional, "the heap's end"},
};

constexpr auto firmware_names() {
    std::array<FirmwareName, std::size(sim::kSettings) + std::size(kNamesBesideTheSettings)> a{};
    std::size_t n = 0;
    for (const sim::Setting& s : sim::kSettings)
        a[n++] = FirmwareName{s.name, FirmwareName::Kind::Variable, static_cast<uint32_t>(s.size),
                              FirmwareName::Need::State, "a setting"};
    for (const FirmwareName& f : kNamesBesideTheSettings)
        a[n++] = f;
    return a;
}

} // namespace detail

// Every name the emulator reads: the settings (the snapshot's list, sim::kSettings), then the rest.
inline constexpr auto kFirmwareNames = detail::firmware_names();

// The core's state that decides the fatal stop.
struct CoreState {
    bool locked_up = false;
    int exception = 0; // the active exception (IPSR; 0: thread mode)
    uint32_t pc = 0;
    bool primask = false;
};

class ChipMemories;

// A chip image, checked once for what the board needs of it:
// - every segment's bytes fit in the flash;
// - an image with any of the firmware's settings or its sample buffer is the firmware's: it must have
//   every State and Required name of kFirmwareNames in its form (a variable of its size, a function),
//   and any Optional one it has in its form. Its snapshots read the settings and the buffer.
// - an image with none of them (a bare test image) runs as well: its settings and sample buffer are
//   absent, and the names it has are used as the firmware's would be.
// An image that is neither is refused with one message listing every name at fault.
class ChipImage {
  public:
    // Reads the file (ElfImage::load) and checks it. Throws std::runtime_error naming the file.
    static ChipImage load(const std::string& path);
    // Checks `elf`; `name` is the image's name in messages (its path).
    ChipImage(ElfImage elf, std::string name);

    const ElfImage& elf() const { return elf_; }
    const std::string& name() const { return name_; }
    // The address of a symbol (a function's without the Thumb bit). Throws std::runtime_error naming
    // the image when it has none.
    uint32_t symbol(std::string_view name) const;
    // The entry of a function. Throws std::runtime_error when the image has no such function.
    uint32_t function(std::string_view name) const;
    // "pc 0x08001234 in Wave_Buffer_Fill" (the function where the image has one there), for messages;
    // `what` names the address.
    std::string where(uint32_t addr, const char* what = "pc") const;
    // The end of the code: `_etext`, else the end of the flash the image fills.
    uint32_t text_end() const { return text_end_; }

    // The image holds the firmware's settings and sample buffer.
    bool has_firmware_state() const { return have_state_; }
    // Read from the memories; absent in an image without them.
    std::optional<sim::FirmwareSettings> settings(const ChipMemories& m) const;
    std::optional<sim::DacBuffer> dac_buffer(const ChipMemories& m) const;
    // Bytes the C library's heap has taken (0 before its first allocation); unknown without `end`
    // and `heap_end`.
    std::optional<uint32_t> heap_used(const ChipMemories& m) const;
    // Deepest stack use since power-on, in bytes below `_estack` (from the painted RAM); unknown
    // without `end` and `_estack`.
    std::optional<uint32_t> stack_peak(const ChipMemories& m) const;

    // The firmware's fatal stop: the core locked up, in the HardFault or NMI handler, in
    // Default_Handler, or spinning in Error_Handler with PRIMASK set.
    bool fatal_stop(const CoreState& s) const {
        if (s.locked_up || s.exception == sim::kExcHardFault || s.exception == sim::kExcNmi) return true;
        if (default_handler_.holds(s.pc)) return true;
        return s.primask && error_handler_.holds(s.pc);
    }

  private:
    struct Range {
        uint32_t begin = 0, end = 0;
        bool holds(uint32_t a) const { return a >= begin && a < end; }
    };

    ElfImage elf_;
    std::string name_;
    bool have_state_ = false;
    std::array<uint32_t, std::size(sim::kSettings)> settings_at_{};
    uint32_t dac_buffer_at_ = 0;
    Range error_handler_, default_handler_;
    uint32_t heap_start_ = 0, heap_end_at_ = 0, stack_top_ = 0, text_end_ = kFlashBase;
};

// The chip's flash and RAM as host buffers (page-aligned, as unicorn maps them), with the image
// loaded at power-on: flash erased (ones) with every segment at its load address (code, constants and
// the initial values of .data that the reset handler copies to RAM), RAM painted with kRamPaint.
class ChipMemories {
  public:
    explicit ChipMemories(const ChipImage& image);

    uint8_t* flash() { return flash_.get(); }
    uint8_t* ram() { return ram_.get(); }
    // The host bytes of [addr, addr + len) in RAM or flash; nullptr outside both.
    const uint8_t* find(uint32_t addr, uint32_t len) const;
    // As find(), but throws std::out_of_range outside both.
    const uint8_t* host(uint32_t addr, uint32_t len) const;
    uint8_t* host(uint32_t addr, uint32_t len) {
        return const_cast<uint8_t*>(static_cast<const ChipMemories*>(this)->host(addr, len));
    }
    uint32_t read32(uint32_t addr) const;
    uint8_t read8(uint32_t addr) const { return *host(addr, 1); }

  private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], Free> flash_, ram_;
};

// Instructions and core cycles, counted together.
struct Work {
    uint64_t instructions = 0, cycles = 0;
    Work operator-(const Work& w) const { return {instructions - w.instructions, cycles - w.cycles}; }
    Work& operator+=(const Work& w) {
        instructions += w.instructions;
        cycles += w.cycles;
        return *this;
    }
};

// One completed call of a watched function.
struct CallRecord {
    sim::Tick start = 0;       // virtual time of the entry
    sim::Tick ticks = 0;       // entry to return, interrupts included
    uint64_t instructions = 0; // entry to return, interrupts included
    uint64_t own = 0;          // the function's own instructions (interrupts that came meanwhile excluded)
    uint64_t own_cycles = 0;   // the core cycles of those
    uint64_t spi_bytes = 0;    // bytes written to SPI1 DR meanwhile
    int depth = 0;             // exception nesting at the entry (0: thread mode)
    uint32_t sp = 0;           // stack pointer at the entry
};

// One completed exception: entry to return.
struct ExceptionRecord {
    int exc = 0;
    sim::Tick start = 0;
    sim::Tick ticks = 0;       // stacking and unstacking included
    uint64_t own = 0;          // instructions of the handler itself
    uint64_t own_cycles = 0;   // the core cycles of those
    uint64_t instructions = 0; // with nested exceptions
    uint32_t frame = 0;        // where the exception frame was stacked
};

// Which exception depth ran which work, and the records of completed exceptions and watched calls.
// The core reports each depth change and each watched entry and return with its running count of
// work (`total`: everything executed so far); the work between two depth changes belongs to the
// depth that ran it, so a handler's or a call's own work leaves out the exceptions nested in it, and
// the cycles of exception entry and return (stacking, unstacking, a tail-chain) are nobody's own.
class ChipTiming {
  public:
    // Depths kept apart (deeper nesting counts with the deepest).
    static constexpr std::size_t kDepths = 16;

    // The core's count at power-on.
    void start(Work total) { last_ = total; }
    int depth() const { return static_cast<int>(frames_.size()); }
    // The innermost active exception (0: none).
    int exception() const { return frames_.empty() ? 0 : frames_.back().exc; }
    // Exception `exc` is active (nested or innermost).
    bool active(int exc) const;

    // Exception `exc` entered at time `start`: `before` executed when its entry began, `after` when
    // it is done (the difference is the entry's); `frame` where its frame is stacked (0: set later by
    // set_frame).
    void exception_entered(int exc, sim::Tick start, Work before, Work after, uint32_t frame = 0) {
        account(before);
        frames_.push_back(Frame{exc, start, before.instructions, own_[slot(frames_.size() + 1)], frame});
        last_ = after;
    }
    void set_frame(uint32_t frame) {
        if (!frames_.empty() && frame) frames_.back().frame = frame;
    }
    // The innermost exception's handler has returned: its own work ends at `total`.
    void exception_leaving(Work total) {
        account(total);
        returned_own_ = own_now(frames_.size(), total);
    }
    // Its return is complete at `now` with `total` executed (the difference from the leaving is the
    // return's): the record goes to `done`.
    void exception_returned(sim::Tick now, Work total,
                            const std::function<void(const ExceptionRecord&)>& done) {
        if (frames_.empty()) return;
        const Frame f = frames_.back();
        frames_.pop_back();
        last_ = total;
        if (!done) return;
        ExceptionRecord r;
        r.exc = f.exc;
        r.start = f.start;
        r.ticks = now - f.start;
        const Work own = returned_own_ - f.own_before;
        r.own = own.instructions;
        r.own_cycles = own.cycles;
        r.instructions = total.instructions - f.instructions;
        r.frame = f.frame;
        done(r);
    }

    // A system reset at `total`: no exception is active any more and no watched call armed.
    void reset(Work total) {
        account(total);
        frames_.clear();
        armed_.clear();
    }

    // Calls `done` at each return from the function at `entry`; true for the first watch on it.
    bool watch(uint32_t entry, std::function<void(const CallRecord&)> done);
    // `pc` is a watched entry or the return address of an armed call.
    bool watched(uint32_t pc) const;
    // The return address of the innermost armed call (0: none).
    uint32_t innermost_return() const { return armed_.empty() ? 0 : armed_.back().ret; }
    // At `pc` with the stack at `sp`: when `pc` is the innermost armed call's return address and the
    // stack is back where it was at the entry, the call is complete and its record goes to each watch
    // on it.
    bool call_return(uint32_t pc, uint32_t sp, sim::Tick now, Work total, uint64_t spi_bytes);
    // At `pc` before its instruction runs: every watch on it is armed for the return to `ret`.
    // False when none is.
    bool call_entry(uint32_t pc, uint32_t ret, uint32_t sp, sim::Tick now, Work total, uint64_t spi_bytes);

  private:
    struct Frame {
        int exc;
        sim::Tick start;
        uint64_t instructions; // executed before the entry
        Work own_before;       // own_[depth] at the entry
        uint32_t frame;
    };
    struct Watch {
        uint32_t entry;
        std::function<void(const CallRecord&)> done;
    };
    struct Armed {
        std::size_t watch;
        uint32_t ret, sp;
        CallRecord rec;
        Work own_before;
    };

    // The work since the last depth change goes to the depth that ran it.
    void account(Work total) {
        own_[slot(frames_.size())] += total - last_;
        last_ = total;
    }
    Work own_now(std::size_t depth, Work total) const {
        Work w = own_[slot(depth)];
        if (depth == frames_.size()) w += total - last_;
        return w;
    }
    static std::size_t slot(std::size_t depth) { return depth < kDepths ? depth : kDepths - 1; }

    std::vector<Frame> frames_;
    std::array<Work, kDepths> own_{}; // executed at each depth, up to last_
    Work last_;                       // the total when own_ was last brought up to date
    Work returned_own_;               // own work of the depth being returned from, at its return
    std::vector<Watch> watches_;
    std::vector<Armed> armed_;
};

} // namespace emu
