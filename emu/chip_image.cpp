#include "emu/chip_image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace emu {

namespace {

using Kind = FirmwareName::Kind;
using Need = FirmwareName::Need;

// What is wrong with the form of a name the image has ("" when nothing is).
std::string misfit(const FirmwareName& n, const ElfSymbol& s) {
    switch (n.kind) {
    case Kind::Variable:
        if (s.function) return std::string(n.name) + " is a function, not " + n.use;
        if (s.size != n.size)
            return std::string(n.name) + " is " + std::to_string(s.size) + " bytes, not the " +
                   std::to_string(n.size) + " of " + n.use;
        return {};
    case Kind::Function:
        if (!s.function) return std::string(n.name) + " is not a function (" + n.use + ")";
        return {};
    case Kind::Address:
        return {};
    }
    return {};
}

uint8_t* alloc_pages(std::size_t size) {
    void* p = std::aligned_alloc(4096, size);
    if (!p) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

} // namespace

// ---- the image ---------------------------------------------------------------------------------------

ChipImage ChipImage::load(const std::string& path) {
    return ChipImage(ElfImage::load(path), path);
}

ChipImage::ChipImage(ElfImage elf, std::string name) : elf_(std::move(elf)), name_(std::move(name)) {
    uint32_t flash_end = kFlashBase;
    for (const ElfSegment& s : elf_.segments()) {
        if (s.bytes.empty()) continue;
        if (s.paddr < kFlashBase || s.paddr - kFlashBase + uint64_t{s.bytes.size()} > kFlashSize)
            throw std::runtime_error(name_ + ": a segment lies outside the chip's flash");
        flash_end = std::max(flash_end, s.paddr + static_cast<uint32_t>(s.bytes.size()));
    }

    // Every name the image has must be in its form; one setting or the sample buffer makes the image
    // the firmware's, which then has every name it needs.
    std::vector<std::optional<ElfSymbol>> found;
    std::vector<std::string> wrong;
    bool firmware = false;
    for (const FirmwareName& n : kFirmwareNames) {
        found.push_back(elf_.find(n.name));
        if (!found.back()) continue;
        firmware = firmware || n.need == Need::State;
        if (std::string why = misfit(n, *found.back()); !why.empty()) wrong.push_back(std::move(why));
    }
    if (firmware)
        for (std::size_t i = 0; i < std::size(kFirmwareNames); ++i)
            if (!found[i] && kFirmwareNames[i].need != Need::Optional)
                wrong.push_back(std::string("no ") + kFirmwareNames[i].name + " (" + kFirmwareNames[i].use +
                                ")");
    if (!wrong.empty()) {
        std::string list;
        for (const std::string& w : wrong)
            list += (list.empty() ? "" : "; ") + w;
        throw std::runtime_error(
            name_ + ": neither the firmware's image nor a bare one: " + list +
            " (the emulator reads the firmware's settings, sample buffer and fatal stops by the names of "
            "Core/Inc/chip_symbols.h: an image has them all, or none of the settings and no sample buffer)");
    }

    auto at = [&](std::string_view n) -> const std::optional<ElfSymbol>& {
        for (std::size_t i = 0; i < std::size(kFirmwareNames); ++i)
            if (kFirmwareNames[i].name == n) return found[i];
        throw std::logic_error("not a firmware name: " + std::string(n));
    };
    auto range = [&](std::string_view n) {
        const auto& s = at(n);
        return s ? Range{s->value, s->value + std::max<uint32_t>(s->size, 2)} : Range{};
    };
    auto address = [&](std::string_view n) { return at(n) ? at(n)->value : 0u; };

    have_state_ = firmware;
    if (have_state_) {
        for (std::size_t i = 0; i < settings_at_.size(); ++i)
            settings_at_[i] = address(sim::kSettings[i].name);
        dac_buffer_at_ = address("DualSine12bit");
    }
    error_handler_ = range("Error_Handler");
    default_handler_ = range("Default_Handler");
    heap_start_ = address("end");
    stack_top_ = address("_estack");
    heap_end_at_ = address("heap_end");
    text_end_ = at("_etext") ? at("_etext")->value : flash_end;
}

uint32_t ChipImage::symbol(std::string_view n) const {
    const auto s = elf_.find(n);
    if (!s) throw std::runtime_error(name_ + ": the image has no symbol " + std::string(n));
    return s->value;
}

uint32_t ChipImage::function(std::string_view n) const {
    const auto s = elf_.find(n);
    if (!s) throw std::runtime_error(name_ + ": the image has no function " + std::string(n));
    if (!s->function) throw std::runtime_error(name_ + ": " + std::string(n) + " is not a function");
    return s->value;
}

std::string ChipImage::where(uint32_t addr, const char* what) const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s 0x%08X", what, addr);
    std::string s = buf;
    if (const ElfSymbol* f = elf_.function_at(addr))
        s += " in " + (f->demangled.empty() ? f->name : f->demangled);
    return s;
}

std::optional<sim::FirmwareSettings> ChipImage::settings(const ChipMemories& m) const {
    if (!have_state_) return std::nullopt;
    sim::FirmwareSettings s;
    for (std::size_t i = 0; i < settings_at_.size(); ++i)
        sim::kSettings[i].set(s, m.host(settings_at_[i], static_cast<uint32_t>(sim::kSettings[i].size)));
    return s;
}

std::optional<sim::DacBuffer> ChipImage::dac_buffer(const ChipMemories& m) const {
    if (!have_state_) return std::nullopt;
    sim::DacBuffer d;
    std::memcpy(d.data(), m.host(dac_buffer_at_, sizeof d), sizeof d);
    return d;
}

std::optional<uint32_t> ChipImage::heap_used(const ChipMemories& m) const {
    if (!heap_start_ || !heap_end_at_) return std::nullopt;
    const uint32_t top = m.read32(heap_end_at_);
    return top ? top - heap_start_ : 0;
}

std::optional<uint32_t> ChipImage::stack_peak(const ChipMemories& m) const {
    // The heap grows up from `end`, the stack down from the top of RAM: the lowest word above the
    // heap that is no longer painted is the deepest the stack has reached. (An image without
    // `heap_end` has no heap of the firmware's _sbrk: the scan starts at `end`.)
    if (!stack_top_ || !heap_start_) return std::nullopt;
    uint32_t a = heap_start_ + heap_used(m).value_or(0);
    a = (a + 3u) & ~3u;
    while (a < stack_top_ && m.read32(a) == kRamPaint)
        a += 4;
    return stack_top_ - a;
}

// ---- the memories ------------------------------------------------------------------------------------

void ChipMemories::Free::operator()(uint8_t* p) const {
    std::free(p);
}

ChipMemories::ChipMemories(const ChipImage& image)
    : flash_(alloc_pages(kFlashSize)), ram_(alloc_pages(kRamSize)) {
    std::memset(flash_.get(), 0xFF, kFlashSize);
    for (uint32_t i = 0; i < kRamSize; i += 4)
        std::memcpy(ram_.get() + i, &kRamPaint, 4);
    for (const ElfSegment& s : image.elf().segments())
        if (!s.bytes.empty())
            std::memcpy(flash_.get() + (s.paddr - kFlashBase), s.bytes.data(), s.bytes.size());
}

const uint8_t* ChipMemories::find(uint32_t addr, uint32_t len) const {
    if (addr >= kRamBase && uint64_t{addr} + len <= uint64_t{kRamBase} + kRamSize)
        return ram_.get() + (addr - kRamBase);
    if (addr >= kFlashBase && uint64_t{addr} + len <= uint64_t{kFlashBase} + kFlashSize)
        return flash_.get() + (addr - kFlashBase);
    return nullptr;
}

const uint8_t* ChipMemories::host(uint32_t addr, uint32_t len) const {
    if (const uint8_t* p = find(addr, len)) return p;
    char buf[80];
    std::snprintf(buf, sizeof buf, "emu: address 0x%08X is neither RAM nor flash", addr);
    throw std::out_of_range(buf);
}

uint32_t ChipMemories::read32(uint32_t addr) const {
    uint32_t v;
    std::memcpy(&v, host(addr, 4), 4);
    return v;
}

// ---- exceptions and calls ------------------------------------------------------------------------------

bool ChipTiming::active(int exc) const {
    return std::any_of(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.exc == exc; });
}

bool ChipTiming::watch(uint32_t entry, std::function<void(const CallRecord&)> done) {
    const bool first =
        std::none_of(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.entry == entry; });
    watches_.push_back(Watch{entry, std::move(done)});
    return first;
}

bool ChipTiming::watched(uint32_t pc) const {
    return std::any_of(armed_.begin(), armed_.end(), [&](const Armed& a) { return a.ret == pc; }) ||
           std::any_of(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.entry == pc; });
}

bool ChipTiming::call_return(uint32_t pc, uint32_t sp, sim::Tick now, Work total, uint64_t spi_bytes) {
    // Every watch on the call was armed with the same return and stack: each gets its record.
    bool any = false;
    while (!armed_.empty() && armed_.back().ret == pc && armed_.back().sp == sp) {
        const Armed m = armed_.back();
        armed_.pop_back();
        CallRecord r = m.rec;
        r.ticks = now - r.start;
        r.instructions = total.instructions - r.instructions;
        const Work own = own_now(static_cast<std::size_t>(r.depth), total) - m.own_before;
        r.own = own.instructions;
        r.own_cycles = own.cycles;
        r.spi_bytes = spi_bytes - r.spi_bytes;
        if (watches_[m.watch].done) watches_[m.watch].done(r);
        any = true;
    }
    return any;
}

bool ChipTiming::call_entry(uint32_t pc, uint32_t ret, uint32_t sp, sim::Tick now, Work total,
                            uint64_t spi_bytes) {
    bool any = false;
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        if (watches_[i].entry != pc) continue;
        // The entry's instruction again with its call armed as it is: the restart of a PUSH an
        // interrupt abandoned, not a new call.
        if (std::any_of(armed_.begin(), armed_.end(),
                        [&](const Armed& a) { return a.watch == i && a.ret == ret && a.sp == sp; }))
            continue;
        Armed m;
        m.watch = i;
        m.ret = ret;
        m.sp = sp;
        m.rec.sp = sp;
        m.rec.start = now;
        m.rec.instructions = total.instructions;
        m.rec.spi_bytes = spi_bytes;
        m.rec.depth = depth();
        m.own_before = own_now(frames_.size(), total);
        armed_.push_back(m);
        any = true;
    }
    return any;
}

} // namespace emu
