// Fuzz target: arbitrary bytes from a debugger's side of the connection, through the packet layer
// (framing, checksums, interrupt and acknowledgement bytes) into the protocol (hex, binary and number
// decoding, every packet kind) against a target with the chip's two memories.
//
// The input is split into chunks at arbitrary points (the first byte of each chunk gives the next
// chunk's length), as a socket delivers them. Half the packets are framed by the target itself from
// the raw input, so their checksums are right and the protocol's decoders see the bytes. Checked:
// no access is asked outside the memories or beyond the reply's limit, every reply frames and reads
// back, and a register write never names a register that does not exist.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emu/gdb/protocol.h"
#include "emu/gdb/rsp.h"

namespace {

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            __builtin_trap();                                                                                \
        }                                                                                                    \
    } while (0)

class ChipMemories final : public gdb::Target {
  public:
    static constexpr uint32_t kFlash = 0x08000000u, kFlashSize = 128u * 1024u;
    static constexpr uint32_t kRam = 0x20000000u, kRamSize = 16u * 1024u;
    std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF),
                         ram = std::vector<uint8_t>(kRamSize, 0);
    uint32_t regs[gdb::kRegisterCount] = {};
    uint64_t time = 0;

    uint32_t read_register(int n) override {
        FUZZ_CHECK(n >= 0 && n < gdb::kRegisterCount);
        return regs[n];
    }
    bool write_register(int n, uint32_t v) override {
        FUZZ_CHECK(n >= 0 && n < gdb::kRegisterCount);
        regs[n] = v;
        return true;
    }
    uint8_t* region(uint32_t addr, std::size_t& room) {
        if (addr - kFlash < kFlashSize) {
            room = kFlashSize - (addr - kFlash);
            return &flash[addr - kFlash];
        }
        if (addr - kRam < kRamSize) {
            room = kRamSize - (addr - kRam);
            return &ram[addr - kRam];
        }
        return nullptr;
    }
    std::size_t read_memory(uint32_t addr, uint8_t* out, std::size_t len) override {
        FUZZ_CHECK(len > 0 && len <= gdb::kMaxPayload / 2);
        std::size_t room = 0;
        const uint8_t* p = region(addr, room);
        if (!p) return 0;
        const std::size_t n = len < room ? len : room;
        std::memcpy(out, p, n); // ASan checks that `out` holds len bytes
        return n;
    }
    bool write_memory(uint32_t addr, const uint8_t* data, std::size_t len) override {
        FUZZ_CHECK(len > 0 && len <= gdb::kMaxPayload);
        std::size_t room = 0;
        uint8_t* p = region(addr, room);
        if (!p || room < len) return false;
        std::memcpy(p, data, len);
        return true;
    }
    bool insert_point(gdb::PointKind k, uint32_t, uint32_t) override {
        FUZZ_CHECK(static_cast<unsigned>(k) <= 4);
        return true;
    }
    bool remove_point(gdb::PointKind k, uint32_t, uint32_t) override {
        FUZZ_CHECK(static_cast<unsigned>(k) <= 4);
        return true;
    }
    void clear_points() override {}
    gdb::Stop step() override {
        ++time;
        return {gdb::Stop::Kind::Stepped, 0, 0, {}};
    }
    gdb::Stop run(uint64_t until, bool) override {
        time = until;
        return {};
    }
    uint64_t now() const override { return time; }
    std::string monitor(std::string_view command) override { return std::string(command.substr(0, 64)); }
};

void check_reply(const std::string& reply) {
    // Every reply the server would send frames and reads back whole.
    gdb::PacketReader r;
    std::vector<gdb::PacketReader::Event> ev;
    r.feed(gdb::frame(reply), ev);
    FUZZ_CHECK(ev.size() == 1 || reply.size() > gdb::kMaxPayload);
    if (ev.size() == 1 && ev[0].kind == gdb::PacketReader::Event::Kind::Packet)
        FUZZ_CHECK(ev[0].payload == reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static ChipMemories target; // its memories' contents do not matter: made once
    gdb::Protocol protocol(target);
    gdb::PacketReader reader;
    std::vector<gdb::PacketReader::Event> events;
    std::size_t i = 0;
    bool framed = false;
    while (i < size) {
        const std::size_t len = 1u + data[i++] % 64u;
        const std::size_t n = len < size - i ? len : size - i;
        const std::string_view chunk(reinterpret_cast<const char*>(data + i), n);
        i += n;
        events.clear();
        if (framed)
            reader.feed(gdb::frame(chunk), events);
        else
            reader.feed(chunk, events);
        framed = !framed;
        for (const auto& e : events) {
            if (e.kind != gdb::PacketReader::Event::Kind::Packet) continue;
            FUZZ_CHECK(e.payload.size() <= gdb::kMaxPayload);
            const gdb::Protocol::Answer a = protocol.handle(e.payload);
            if (a.reply) check_reply(*a.reply);
            if (a.action == gdb::Protocol::Action::Step) check_reply(protocol.stop_reply(target.step()));
        }
    }
    // The decoders on their own, on the whole input.
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    if (const auto b = gdb::unescape_binary(all))
        FUZZ_CHECK(gdb::unescape_binary(gdb::escape_binary(*b)) == *b);
    if (const auto h = gdb::from_hex(all)) FUZZ_CHECK(gdb::from_hex(gdb::to_hex(*h)) == *h);
    return 0;
}
