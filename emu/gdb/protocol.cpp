#include "emu/gdb/protocol.h"

#include <vector>

#include "emu/gdb/rsp.h"

namespace gdb {

namespace {

// Error replies: a malformed packet, a memory access outside what the chip decodes, a request the
// target refuses.
const std::string kMalformed = "E01";
const std::string kMemoryFault = "E0e";
const std::string kRefused = "E16";

constexpr int kSigInt = 2, kSigTrap = 5;

bool starts(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

std::string_view target_xml() {
    static const std::string xml = [] {
        std::string x = "<?xml version=\"1.0\"?>\n"
                        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                        "<target version=\"1.0\">\n"
                        "  <architecture>arm</architecture>\n"
                        "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
        for (int r = 0; r <= 12; ++r)
            x += "    <reg name=\"r" + std::to_string(r) + "\" bitsize=\"32\" regnum=\"" + std::to_string(r) +
                 "\"/>\n";
        x += "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
             "    <reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
             "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
             "    <reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
             "  </feature>\n"
             "  <feature name=\"org.gnu.gdb.arm.m-system\">\n"
             "    <reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\" group=\"system\"/>\n"
             "    <reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"18\" group=\"system\"/>\n"
             "    <reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
             "    <reg name=\"control\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
             "  </feature>\n"
             "</target>\n";
        return x;
    }();
    return xml;
}

std::string Protocol::stop_reply(const Stop& s) {
    last_ = s;
    int sig = kSigTrap;
    std::string extra;
    switch (s.kind) {
    case Stop::Kind::Interrupted:
        sig = kSigInt;
        break;
    case Stop::Kind::SoftwareBreak:
        extra = "swbreak:;";
        break;
    case Stop::Kind::HardwareBreak:
        extra = "hwbreak:;";
        break;
    case Stop::Kind::Watch:
        extra = "watch:" + hex_number(s.addr) + ";";
        break;
    case Stop::Kind::ReadWatch:
        extra = "rwatch:" + hex_number(s.addr) + ";";
        break;
    case Stop::Kind::AccessWatch:
        extra = "awatch:" + hex_number(s.addr) + ";";
        break;
    case Stop::Kind::Fatal:
        sig = s.signal ? s.signal : kSigTrap;
        break;
    default:
        break;
    }
    char head[4];
    head[0] = 'T';
    head[1] = "0123456789abcdef"[(sig >> 4) & 15];
    head[2] = "0123456789abcdef"[sig & 15];
    head[3] = 0;
    // The pc and sp come with the stop, saving gdb two register reads.
    return std::string(head) + "0f:" + hex_le32(target_.read_register(kPc)) +
           ";0d:" + hex_le32(target_.read_register(kSp)) + ";" + extra;
}

Protocol::Answer Protocol::handle(std::string_view p) {
    if (p.empty()) return {std::string(), Action::None};
    const char c = p[0];
    const std::string_view args = p.substr(1);
    switch (c) {
    case '?':
        return {stop_reply(last_), Action::None};
    case 'g': {
        if (!args.empty()) return {kMalformed};
        std::string r;
        for (int i = 0; i < kRegisterCount; ++i)
            r += hex_le32(target_.read_register(i));
        return {r};
    }
    case 'G':
        return registers_write(args);
    case 'p':
        return register_read(args);
    case 'P':
        return register_write(args);
    case 'm':
        return memory_read(args);
    case 'M':
        return memory_write(args, false);
    case 'X':
        return memory_write(args, true);
    case 'c':
        return resume(args, Action::Continue);
    case 's':
        return resume(args, Action::Step);
    case 'C':
    case 'S': {
        // With a signal: the signal is not delivered (a bare-metal core has none), the rest as c/s.
        const auto semi = args.find(';');
        const std::string_view sig = args.substr(0, semi);
        if (!parse_hex(sig) || sig.size() > 2) return {kMalformed};
        return resume(semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1),
                      c == 'C' ? Action::Continue : Action::Step);
    }
    case 'Z':
        return point(args, true);
    case 'z':
        return point(args, false);
    case 'D':
        return {"OK", Action::Detach};
    case 'k':
        return {std::nullopt, Action::Kill};
    case 'H':
        // One thread: every thread selection names it.
        if (args.empty() || (args[0] != 'g' && args[0] != 'c')) return {kMalformed};
        return {"OK"};
    case 'T':
        return {"OK"};
    case '!':
        extended_ = true;
        return {"OK"};
    case 'R':
        return {std::nullopt, Action::Restart};
    case 'q':
    case 'Q':
        return query(p);
    case 'v':
        if (p == "vCont?") return {"vCont;c;C;s;S;r"};
        if (starts(p, "vCont;")) return vcont(p.substr(6));
        if (starts(p, "vKill")) return {"OK", Action::Kill};
        if (starts(p, "vRun")) { // the program to run is the one the target holds, whatever gdb names
            Answer a{std::nullopt, Action::Restart};
            a.reply_after = true;
            return a;
        }
        return {std::string()}; // vMustReplyEmpty and every v packet not supported
    default:
        return {std::string()}; // not supported: the empty reply
    }
}

Protocol::Answer Protocol::query(std::string_view p) {
    if (starts(p, "qSupported")) {
        return {"PacketSize=" + hex_number(static_cast<uint32_t>(kMaxPayload)) +
                ";qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+"};
    }
    if (p == "QStartNoAckMode") {
        no_ack_ = true;
        return {"OK"};
    }
    if (starts(p, "qXfer:features:read:")) return features(p.substr(20));
    if (starts(p, "qAttached")) return {"1"}; // attached to a machine that runs on: detach, not kill
    if (p == "qC") return {"QC1"};
    if (p == "qfThreadInfo") return {"m1"};
    if (p == "qsThreadInfo") return {"l"};
    if (starts(p, "qSymbol")) return {"OK"};
    if (starts(p, "qRcmd,")) {
        const auto cmd = from_hex(p.substr(6));
        if (!cmd) return {kMalformed};
        std::string out = target_.monitor(*cmd);
        if (out.empty()) return {"OK"};
        return {to_hex(out)};
    }
    return {std::string()};
}

Protocol::Answer Protocol::features(std::string_view args) {
    // target.xml:OFFSET,LENGTH
    const auto colon = split2(args, ':');
    if (!colon) return {kMalformed};
    if (colon->first != "target.xml") return {"E00"};
    const auto range = split2(colon->second, ',');
    if (!range) return {kMalformed};
    const auto off = parse_hex(range->first), len = parse_hex(range->second);
    if (!off || !len) return {kMalformed};
    const std::string_view xml = target_xml();
    if (*off > xml.size()) return {kMalformed};
    const std::string_view part = xml.substr(*off, *len);
    std::string reply(1, *off + part.size() >= xml.size() ? 'l' : 'm');
    reply += escape_binary(part);
    return {reply};
}

Protocol::Answer Protocol::register_read(std::string_view args) {
    const auto n = parse_hex(args);
    if (!n) return {kMalformed};
    if (*n >= kRegisterCount) return {kRefused};
    return {hex_le32(target_.read_register(static_cast<int>(*n)))};
}

Protocol::Answer Protocol::register_write(std::string_view args) {
    const auto kv = split2(args, '=');
    if (!kv) return {kMalformed};
    const auto n = parse_hex(kv->first);
    const auto v = parse_hex_le32(kv->second);
    if (!n || !v) return {kMalformed};
    if (*n >= kRegisterCount) return {kRefused};
    return {target_.write_register(static_cast<int>(*n), *v) ? "OK" : kRefused};
}

Protocol::Answer Protocol::registers_write(std::string_view hex) {
    if (hex.size() != 8u * kRegisterCount) return {kMalformed};
    uint32_t v[kRegisterCount];
    for (int i = 0; i < kRegisterCount; ++i) {
        const auto r = parse_hex_le32(hex.substr(8u * static_cast<unsigned>(i), 8));
        if (!r) return {kMalformed};
        v[i] = *r;
    }
    bool ok = true;
    for (int i = 0; i < kRegisterCount; ++i)
        ok = target_.write_register(i, v[i]) && ok;
    return {ok ? "OK" : kRefused};
}

Protocol::Answer Protocol::memory_read(std::string_view args) {
    const auto r = split2(args, ',');
    if (!r) return {kMalformed};
    const auto addr = parse_hex(r->first), len = parse_hex(r->second);
    if (!addr || !len) return {kMalformed};
    // A reply holds two digits a byte; a longer request gets the first part (gdb asks for the rest).
    const std::size_t n = std::min<std::size_t>(*len, kMaxPayload / 2);
    if (n == 0) return {std::string()};
    if (uint64_t{*addr} + n > uint64_t{1} << 32) return {kMemoryFault};
    std::vector<uint8_t> buf(n);
    const std::size_t got = target_.read_memory(*addr, buf.data(), n);
    if (got == 0) return {kMemoryFault};
    return {to_hex(buf.data(), std::min(got, n))};
}

Protocol::Answer Protocol::memory_write(std::string_view args, bool binary) {
    const auto head = split2(args, ':');
    if (!head) return {kMalformed};
    const auto r = split2(head->first, ',');
    if (!r) return {kMalformed};
    const auto addr = parse_hex(r->first), len = parse_hex(r->second);
    if (!addr || !len) return {kMalformed};
    const auto data = binary ? unescape_binary(head->second) : from_hex(head->second);
    if (!data || data->size() != *len) return {kMalformed};
    if (*len == 0) return {"OK"}; // gdb probes for X with an empty write
    if (uint64_t{*addr} + *len > uint64_t{1} << 32) return {kMemoryFault};
    const bool ok = target_.write_memory(*addr, reinterpret_cast<const uint8_t*>(data->data()), data->size());
    return {ok ? "OK" : kMemoryFault};
}

Protocol::Answer Protocol::point(std::string_view args, bool insert) {
    // type,addr,kind (a breakpoint's kind is its instruction's length, a watchpoint's the byte count)
    const auto a = split2(args, ',');
    if (!a) return {kMalformed};
    const auto b = split2(a->second, ',');
    if (!b) return {kMalformed};
    const std::string_view kind_field = b->second.substr(0, b->second.find(';')); // no conditions
    const auto type = parse_hex(a->first), addr = parse_hex(b->first), kind = parse_hex(kind_field);
    if (!type || !addr || !kind || a->first.size() != 1) return {kMalformed};
    if (*type > 4) return {std::string()};
    const auto k = static_cast<PointKind>(*type);
    const bool ok = insert ? target_.insert_point(k, *addr, *kind) : target_.remove_point(k, *addr, *kind);
    if (!ok && (k == PointKind::Software || k == PointKind::Hardware)) return {kRefused};
    return {ok ? "OK" : kRefused};
}

Protocol::Answer Protocol::resume(std::string_view args, Action a) {
    if (!args.empty()) {
        const auto addr = parse_hex(args);
        if (!addr) return {kMalformed};
        target_.write_register(kPc, *addr);
    }
    return {std::nullopt, a};
}

Protocol::Answer Protocol::vcont(std::string_view actions) {
    // ACTION[:THREAD](;ACTION[:THREAD])*: with one thread, the first action is the one that applies.
    const std::string_view first = actions.substr(0, actions.find(';'));
    const std::string_view act = first.substr(0, first.find(':'));
    if (act == "c" || (act.size() == 3 && act[0] == 'C' && parse_hex(act.substr(1))))
        return {std::nullopt, Action::Continue};
    if (act == "s" || (act.size() == 3 && act[0] == 'S' && parse_hex(act.substr(1))))
        return {std::nullopt, Action::Step};
    if (!act.empty() && act[0] == 'r') { // rSTART,END: step while the pc is in [START, END)
        const auto r = split2(act.substr(1), ',');
        if (!r) return {kMalformed};
        const auto lo = parse_hex(r->first), hi = parse_hex(r->second);
        if (!lo || !hi) return {kMalformed};
        Answer a{std::nullopt, Action::RangeStep};
        a.range_start = *lo;
        a.range_end = *hi;
        return a;
    }
    return {kMalformed};
}

} // namespace gdb
