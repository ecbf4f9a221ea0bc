// Bare chip images for the tests: a small Thumb assembler for the ARMv6-M encodings they use (labels,
// branches, a literal pool), a vector table, and the ELF file siggen-emu and the chip backends load.
#pragma once
#include "chip_elf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace support {

// Code assembled at `origin`. Registers are numbers (0-7 low, 13 SP, 14 LR, 15 PC); register lists are
// bit masks of r0-r7, with bit 14 (LR, PUSH) and bit 15 (PC, POP).
class Thumb {
  public:
    static constexpr uint32_t kLr = 1u << 14, kPc = 1u << 15;

    explicit Thumb(uint32_t origin) : origin_(origin) {}
    uint32_t origin() const { return origin_; }
    uint32_t here() const { return origin_ + 2 * static_cast<uint32_t>(hw_.size()); }
    void label(const std::string& name) {
        if (!labels_.emplace(name, here()).second) throw std::logic_error("label twice: " + name);
    }
    // A label's address (after assembly: labels defined later are known once bytes() has run).
    uint32_t at(const std::string& name) const {
        const auto i = labels_.find(name);
        if (i == labels_.end()) throw std::logic_error("no label " + name);
        return i->second;
    }

    void movs(int rd, uint32_t imm8) { put(0x2000u | lo(rd) << 8 | imm(imm8, 255)); }
    void adds(int rdn, uint32_t imm8) { put(0x3000u | lo(rdn) << 8 | imm(imm8, 255)); }
    void adds_r(int rd, int rn, int rm) { put(0x1800u | lo(rm) << 6 | lo(rn) << 3 | lo(rd)); }
    void subs(int rdn, uint32_t imm8) { put(0x3800u | lo(rdn) << 8 | imm(imm8, 255)); }
    void cmp(int rn, uint32_t imm8) { put(0x2800u | lo(rn) << 8 | imm(imm8, 255)); }
    void muls(int rdm, int rn) { put(0x4340u | lo(rn) << 3 | lo(rdm)); }
    void mov(int rd, int rm) { put(0x4600u | (rd & 8) << 4 | (rm & 15) << 3 | (rd & 7)); } // any registers
    void ldr(int rt, int rn, uint32_t off) { put(0x6800u | imm(off / 4, 31) << 6 | lo(rn) << 3 | lo(rt)); }
    void str(int rt, int rn, uint32_t off) { put(0x6000u | imm(off / 4, 31) << 6 | lo(rn) << 3 | lo(rt)); }
    void strh(int rt, int rn, uint32_t off) { put(0x8000u | imm(off / 2, 31) << 6 | lo(rn) << 3 | lo(rt)); }
    void ldr_sp(int rt, uint32_t off) {
        put(0x9800u | lo(rt) << 8 | imm(off / 4, 255));
    }                                                                                // LDR rt, [SP, #off]
    void ldm(int rn, uint32_t list) { put(0xC800u | lo(rn) << 8 | imm(list, 255)); } // ! unless rn listed
    void stm(int rn, uint32_t list) { put(0xC000u | lo(rn) << 8 | imm(list, 255)); } // rn!
    void push(uint32_t list) { put(0xB400u | (list & kLr ? 0x100u : 0u) | imm(list & ~kLr, 255)); }
    void pop(uint32_t list) { put(0xBC00u | (list & kPc ? 0x100u : 0u) | imm(list & ~kPc, 255)); }
    void bx(int rm) { put(0x4700u | (rm & 15) << 3); }
    void blx(int rm) { put(0x4780u | (rm & 15) << 3); }
    void nop() { put(0xBF00u); }
    void wfi() { put(0xBF30u); }
    void wfe() { put(0xBF20u); }
    void sev() { put(0xBF40u); }
    void cpsid() { put(0xB672u); }
    void cpsie() { put(0xB662u); }
    void b(const std::string& to) { fix(Fix::B, to, 0xE000u); }
    void beq(const std::string& to) { fix(Fix::Bcond, to, 0xD000u); }
    void bne(const std::string& to) { fix(Fix::Bcond, to, 0xD100u); }
    void bl(const std::string& to) {
        fix(Fix::Bl, to, 0xF000u);
        put(0xF800u);
    }
    // LDR rt, =value (from the pool after the code), and of a label's address plus `add`.
    void ldr_lit(int rt, uint32_t value) {
        pool_.push_back({value, "", 0});
        lits_.push_back({index(), pool_.size() - 1});
        put(0x4800u | lo(rt) << 8);
    }
    void ldr_addr(int rt, const std::string& name, uint32_t add = 0) {
        pool_.push_back({0, name, add});
        lits_.push_back({index(), pool_.size() - 1});
        put(0x4800u | lo(rt) << 8);
    }
    // Data in the code: a word (aligned first), or a label's address plus `add`.
    void word(uint32_t v) {
        align4();
        put(static_cast<uint16_t>(v));
        put(static_cast<uint16_t>(v >> 16));
    }
    void word_addr(const std::string& name, uint32_t add = 0) {
        align4();
        words_.push_back({index(), name, add});
        put(0);
        put(0);
    }
    void align4() {
        if (here() & 2u) nop();
    }

    // The code with the branches and literals resolved, the pool at its end.
    std::vector<uint8_t> bytes() {
        std::vector<uint16_t> out = hw_;
        if ((origin_ + 2 * out.size()) & 2u) out.push_back(0xBF00u);
        const uint32_t pool_at = origin_ + 2 * static_cast<uint32_t>(out.size());
        for (const Lit& l : pool_) {
            const uint32_t v = l.label.empty() ? l.value : at(l.label) + l.add;
            out.push_back(static_cast<uint16_t>(v));
            out.push_back(static_cast<uint16_t>(v >> 16));
        }
        for (const auto& [i, p] : lits_) {
            const uint32_t pc = (addr(i) + 4) & ~3u, target = pool_at + 4 * static_cast<uint32_t>(p);
            if (target - pc > 1020) throw std::logic_error("literal out of reach");
            out[i] = static_cast<uint16_t>(out[i] | (target - pc) / 4);
        }
        for (const Word& w : words_) {
            const uint32_t v = at(w.label) + w.add;
            out[w.i] = static_cast<uint16_t>(v);
            out[w.i + 1] = static_cast<uint16_t>(v >> 16);
        }
        for (const Branch& b : fixes_) {
            const auto off = static_cast<int32_t>(at(b.label) - (addr(b.i) + 4));
            const auto range = [&](int32_t bits) {
                if (off < -(1 << bits) || off >= (1 << bits) || (off & 1))
                    throw std::logic_error("branch out of reach: " + b.label);
                return static_cast<uint32_t>(off >> 1);
            };
            if (b.kind == Fix::B) out[b.i] = static_cast<uint16_t>(out[b.i] | (range(11) & 0x7FFu));
            if (b.kind == Fix::Bcond) out[b.i] = static_cast<uint16_t>(out[b.i] | (range(8) & 0xFFu));
            if (b.kind == Fix::Bl) {
                const uint32_t u = range(24), s = (u >> 23) & 1u;
                const uint32_t j1 = (~((u >> 22) & 1u) ^ s) & 1u, j2 = (~((u >> 21) & 1u) ^ s) & 1u;
                out[b.i] = static_cast<uint16_t>(0xF000u | s << 10 | ((u >> 11) & 0x3FFu));
                out[b.i + 1] = static_cast<uint16_t>(0xD000u | j1 << 13 | j2 << 11 | (u & 0x7FFu));
            }
        }
        std::vector<uint8_t> b(2 * out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            b[2 * i] = static_cast<uint8_t>(out[i]);
            b[2 * i + 1] = static_cast<uint8_t>(out[i] >> 8);
        }
        return b;
    }

  private:
    enum class Fix { B, Bcond, Bl };
    struct Branch {
        std::size_t i;
        Fix kind;
        std::string label;
    };
    struct Lit {
        uint32_t value;
        std::string label;
        uint32_t add;
    };
    struct Word {
        std::size_t i;
        std::string label;
        uint32_t add;
    };
    static uint32_t lo(int r) {
        if (r < 0 || r > 7) throw std::logic_error("not a low register");
        return static_cast<uint32_t>(r);
    }
    static uint32_t imm(uint32_t v, uint32_t max) {
        if (v > max) throw std::logic_error("immediate out of range");
        return v;
    }
    std::size_t index() const { return hw_.size(); }
    uint32_t addr(std::size_t i) const { return origin_ + 2 * static_cast<uint32_t>(i); }
    void put(uint32_t h) { hw_.push_back(static_cast<uint16_t>(h)); }
    void fix(Fix kind, const std::string& to, uint32_t h) {
        fixes_.push_back({index(), kind, to});
        put(h);
    }

    uint32_t origin_;
    std::vector<uint16_t> hw_;
    std::map<std::string, uint32_t> labels_;
    std::vector<Branch> fixes_;
    std::vector<Lit> pool_;
    std::vector<std::pair<std::size_t, std::size_t>> lits_; // instruction, pool entry
    std::vector<Word> words_;
};

// A chip image: the vector table at the start of flash (SP and the handlers by exception number), the
// code after it. Unset vectors point at a `b .` placed after the code. Functions named here are in the
// ELF file's symbol table.
class BareImage {
  public:
    static constexpr uint32_t kFlash = 0x08000000u, kCodeAt = kFlash + 0xC0u; // after 48 vectors

    BareImage() : code(kCodeAt) {}
    Thumb code;
    uint32_t sp = 0x20004000u;
    std::map<int, std::string> vectors; // exception number -> label (1: reset)
    std::vector<std::string> functions; // labels

    std::vector<uint8_t> bytes() {
        code.label("unhandled");
        code.b("unhandled");
        std::vector<uint8_t> c = code.bytes();
        std::vector<uint8_t> b(kCodeAt - kFlash, 0);
        auto put32 = [&](uint32_t off, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b[off + static_cast<uint32_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        };
        put32(0, sp);
        for (int e = 1; e < 48; ++e) {
            const auto v = vectors.find(e);
            put32(4u * static_cast<uint32_t>(e),
                  (v == vectors.end() ? code.at("unhandled") : code.at(v->second)) | 1u);
        }
        b.insert(b.end(), c.begin(), c.end());
        return b;
    }

    // Writes the image as a 32-bit little-endian ARM ELF executable of one loadable segment, with a
    // symbol table of the functions.
    void write_elf(const std::filesystem::path& path) {
        const std::vector<uint8_t> seg = bytes();
        std::vector<ImageSymbol> symbols;
        for (const std::string& name : functions)
            symbols.push_back({name, code.at(name) | 1u, 2, true});
        write_file(path, chip_elf(seg, symbols));
    }
};

} // namespace support
