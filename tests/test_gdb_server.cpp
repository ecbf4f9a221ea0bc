// The GDB remote server against a fake target: the packet layer, the protocol's packets, and the
// socket server driven by a client over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emu/gdb/protocol.h"
#include "emu/gdb/rsp.h"
#include "emu/gdb/server.h"

namespace {

using gdb::PacketReader;
using gdb::PointKind;
using gdb::Stop;
using Kind = PacketReader::Event::Kind;

// A core that executes one 2-byte instruction a tick, starting at 0x08000000; the instruction at pc
// stores its low address byte to RAM at 0x20000000 + (pc & 0xFC). Flash and RAM are 1 KB each.
class FakeTarget final : public gdb::Target {
  public:
    static constexpr uint32_t kFlash = 0x08000000u, kRam = 0x20000000u, kSize = 1024;
    std::array<uint32_t, gdb::kRegisterCount> regs{};
    std::array<uint8_t, kSize> flash{}, ram{};
    std::set<uint32_t> breaks;
    std::map<uint32_t, PointKind> watches;
    uint64_t time = 0;
    std::vector<std::string> monitors;
    int runs = 0;

    FakeTarget() {
        regs[gdb::kPc] = kFlash;
        regs[gdb::kSp] = kRam + kSize;
        for (uint32_t i = 0; i < kSize; ++i)
            flash[i] = static_cast<uint8_t>(i * 7);
    }
    uint32_t read_register(int n) override { return regs.at(static_cast<std::size_t>(n)); }
    bool write_register(int n, uint32_t v) override {
        if (n == gdb::kControl && v > 3) return false;
        regs.at(static_cast<std::size_t>(n)) = v;
        return true;
    }
    uint8_t* at(uint32_t a) {
        if (a - kFlash < kSize) return &flash[a - kFlash];
        if (a - kRam < kSize) return &ram[a - kRam];
        return nullptr;
    }
    std::size_t read_memory(uint32_t addr, uint8_t* out, std::size_t len) override {
        std::size_t n = 0;
        for (; n < len; ++n) {
            const uint8_t* p = at(addr + static_cast<uint32_t>(n));
            if (!p) break;
            out[n] = *p;
        }
        return n;
    }
    bool write_memory(uint32_t addr, const uint8_t* data, std::size_t len) override {
        for (std::size_t i = 0; i < len; ++i)
            if (addr + i - kRam >= kSize) return false; // RAM only
        std::memcpy(&ram[addr - kRam], data, len);
        return true;
    }
    bool insert_point(PointKind k, uint32_t addr, uint32_t len) override {
        if (k == PointKind::Software || k == PointKind::Hardware) {
            if (len != 2) return false;
            breaks.insert(addr);
        } else {
            if (addr - kRam >= kSize) return false;
            watches[addr & ~3u] = k;
        }
        return true;
    }
    bool remove_point(PointKind k, uint32_t addr, uint32_t) override {
        if (k == PointKind::Software || k == PointKind::Hardware) return breaks.erase(addr) > 0;
        return watches.erase(addr & ~3u) > 0;
    }
    void clear_points() override {
        breaks.clear();
        watches.clear();
    }
    Stop execute(bool check_break) {
        const uint32_t pc = regs[gdb::kPc];
        if (check_break && breaks.count(pc)) return {Stop::Kind::SoftwareBreak, 0, 0, {}};
        const uint32_t store = kRam + (pc & 0xFCu);
        if (auto w = watches.find(store); w != watches.end() && w->second != PointKind::Read)
            return {
                w->second == PointKind::Write ? Stop::Kind::Watch : Stop::Kind::AccessWatch, store, 0, {}};
        ram[pc & 0xFCu] = static_cast<uint8_t>(pc);
        regs[gdb::kPc] = pc + 2 >= kFlash + kSize ? kFlash : pc + 2;
        ++time;
        return {};
    }
    Stop step() override {
        execute(false);
        return {Stop::Kind::Stepped, 0, 0, {}};
    }
    // Each call takes a millisecond of wall time, so that a run lasts long enough to interrupt.
    Stop run(uint64_t until, bool resuming) override {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bool first = true;
        while (time < until) {
            Stop s = execute(!(first && resuming));
            first = false;
            if (s.kind != Stop::Kind::None) return s;
        }
        return {};
    }
    uint64_t now() const override { return time; }
    std::string monitor(std::string_view command) override {
        monitors.emplace_back(command);
        if (command == "time") return "time " + std::to_string(time) + "\n";
        return {};
    }
};

// ---- packet layer ----------------------------------------------------------------------------------

TEST(GdbPackets, FramingChecksumsAndControlBytes) {
    struct Case {
        std::string bytes;
        std::vector<Kind> kinds;
        std::vector<std::string> payloads; // of the Packet events, in order
    };
    const std::vector<Case> cases = {
        {"$g#67", {Kind::Packet}, {"g"}},
        {"+$qC#b4-", {Kind::Ack, Kind::Packet, Kind::Nak}, {"qC"}},
        {"$g#68", {Kind::BadChecksum}, {}},
        {"$g#6z", {Kind::BadChecksum}, {}},
        {"\x03", {Kind::Interrupt}, {}},
        {"junk$m0,4#fd", {Kind::Packet}, {"m0,4"}},
        {"$#00", {Kind::Packet}, {""}},
        // A packet interrupted by the start of another: only the second counts.
        {"$m0,$g#67", {Kind::Packet}, {"g"}},
        // Escapes stay in the payload for the packet that uses them; the sum is over the raw bytes.
        {gdb::frame("X0,1:}\x03"), {Kind::Packet}, {"X0,1:}\x03"}},
    };
    for (const Case& c : cases) {
        PacketReader r;
        std::vector<PacketReader::Event> ev;
        r.feed(c.bytes, ev);
        ASSERT_EQ(ev.size(), c.kinds.size()) << c.bytes;
        std::size_t p = 0;
        for (std::size_t i = 0; i < ev.size(); ++i) {
            EXPECT_EQ(ev[i].kind, c.kinds[i]) << c.bytes << " event " << i;
            if (ev[i].kind == Kind::Packet) {
                EXPECT_EQ(ev[i].payload, c.payloads.at(p++)) << c.bytes;
            }
        }
        EXPECT_FALSE(r.mid_packet()) << c.bytes;
    }
}

TEST(GdbPackets, BytesArrivingOneAtATimeAndOverlongPackets) {
    PacketReader r;
    std::vector<PacketReader::Event> ev;
    const std::string f = gdb::frame("qSupported:multiprocess+");
    for (const char c : f) {
        r.feed(std::string_view(&c, 1), ev);
        if (ev.empty()) {
            EXPECT_TRUE(r.mid_packet());
        }
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload, "qSupported:multiprocess+");

    ev.clear();
    r.feed(gdb::frame(std::string(gdb::kMaxPayload + 1, 'a')) + gdb::frame("g"), ev);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, Kind::TooLong);
    EXPECT_EQ(ev[1].payload, "g");
}

TEST(GdbPackets, HexAndBinaryEncodings) {
    EXPECT_EQ(gdb::frame("OK"), "$OK#9a");
    EXPECT_EQ(gdb::to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(gdb::from_hex("007FfF"), std::string("\x00\x7f\xff", 3));
    EXPECT_FALSE(gdb::from_hex("0"));
    EXPECT_FALSE(gdb::from_hex("0g"));
    EXPECT_EQ(gdb::hex_le32(0x12345678u), "78563412");
    EXPECT_EQ(gdb::parse_hex_le32("78563412"), 0x12345678u);
    EXPECT_FALSE(gdb::parse_hex_le32("7856341"));
    EXPECT_EQ(gdb::parse_hex("ffffffff"), 0xFFFFFFFFu);
    EXPECT_FALSE(gdb::parse_hex("100000000"));
    EXPECT_FALSE(gdb::parse_hex(""));
    EXPECT_FALSE(gdb::parse_hex("-1"));
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i)
            s += static_cast<char>(i);
        return s;
    }();
    const std::string e = gdb::escape_binary(all);
    for (const char c : {'$', '#', '*'})
        EXPECT_EQ(e.find(c), std::string::npos);
    EXPECT_EQ(gdb::unescape_binary(e), all);
    EXPECT_FALSE(gdb::unescape_binary("ab}"));
}

// ---- protocol ----------------------------------------------------------------------------------------

struct ProtocolTest : ::testing::Test {
    FakeTarget target;
    gdb::Protocol protocol{target};
    std::string ask(std::string_view p) {
        const auto a = protocol.handle(p);
        return a.reply.value_or("<none>");
    }
};

TEST_F(ProtocolTest, MalformedPacketsGetAnErrorReply) {
    for (const char* p : {"m",
                          "m8000000",
                          "m8000000,",
                          "mzz,4",
                          "m8000000,4,",
                          "M20000000,2:001",
                          "M20000000,2:0011aa",
                          "X20000000,2:a",
                          "X20000000,1:}",
                          "p",
                          "pzz",
                          "P0=1234",
                          "P0",
                          "G00",
                          "Z0,8000000",
                          "Z0,zz,2",
                          "Z00,8000000,2",
                          "c zz",
                          "vCont;x",
                          "qRcmd,6",
                          "Hx0",
                          "qXfer:features:read:target.xml:zz,10"})
        EXPECT_EQ(ask(p).substr(0, 1), "E") << p;
}

TEST_F(ProtocolTest, RegistersInTheDescriptionsOrder) {
    for (int i = 0; i < gdb::kRegisterCount; ++i)
        target.regs[static_cast<std::size_t>(i)] = 0x01010101u * static_cast<uint32_t>(i);
    const std::string g = ask("g");
    ASSERT_EQ(g.size(), 8u * gdb::kRegisterCount);
    EXPECT_EQ(g.substr(8 * 15, 8), "0f0f0f0f");
    EXPECT_EQ(ask("p10"), "10101010"); // xpsr
    EXPECT_EQ(ask("pf"), "0f0f0f0f");
    EXPECT_EQ(ask("P12=78563412"), "OK"); // psp
    EXPECT_EQ(target.regs[18], 0x12345678u);
    EXPECT_EQ(ask("P14=05000000"), "E16"); // control refuses the value
    EXPECT_EQ(ask("p15"), "E16");          // no register 21
    std::string G;
    for (int i = 0; i < gdb::kRegisterCount; ++i)
        G += gdb::hex_le32(i == gdb::kControl ? 2u : static_cast<uint32_t>(100 + i));
    EXPECT_EQ(ask("G" + G), "OK");
    EXPECT_EQ(target.regs[gdb::kPc], 115u);
    EXPECT_EQ(ask("g"), G);
}

TEST_F(ProtocolTest, MemoryReadsWritesAndUndecodedAddresses) {
    EXPECT_EQ(ask("m8000000,4"), "00070e15");
    EXPECT_EQ(ask("m80003fe,4"),
              gdb::to_hex(std::string{static_cast<char>(1022 * 7), static_cast<char>(1023 * 7)}))
        << "a read running past the end gets the part that exists";
    EXPECT_EQ(ask("m40000000,4"), "E0e");
    EXPECT_EQ(ask("mfffffffe,4"), "E0e");
    EXPECT_EQ(ask("M20000010,4:deadbeef"), "OK");
    EXPECT_EQ(ask("m20000010,4"), "deadbeef");
    EXPECT_EQ(ask("M8000000,2:0000"), "E0e"); // the fake's flash takes no writes
    // X: binary with every byte that needs it escaped.
    const std::string data("\x23\x24\x7d\x2a\x00\xff", 6);
    EXPECT_EQ(ask("X20000020,6:" + gdb::escape_binary(data)), "OK");
    EXPECT_EQ(ask("m20000020,6"), gdb::to_hex(data));
    EXPECT_EQ(ask("X20000000,0:"), "OK");
    EXPECT_EQ(ask("m20000000,0"), "");
}

TEST_F(ProtocolTest, FeaturesAndQueries) {
    const std::string s = ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
    EXPECT_NE(s.find("PacketSize=4000"), std::string::npos) << s;
    EXPECT_NE(s.find("qXfer:features:read+"), std::string::npos);
    EXPECT_NE(s.find("QStartNoAckMode+"), std::string::npos);
    // The description read in small pieces is the whole document, and names what gdb needs.
    std::string xml;
    for (uint32_t off = 0;; off += 0x50) {
        const std::string part = ask("qXfer:features:read:target.xml:" + gdb::hex_number(off) + ",50");
        ASSERT_FALSE(part.empty());
        ASSERT_TRUE(part[0] == 'm' || part[0] == 'l') << part;
        xml += *gdb::unescape_binary(part.substr(1));
        if (part[0] == 'l') break;
    }
    EXPECT_EQ(xml, gdb::target_xml());
    for (const char* needle : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.m-system", "name=\"xpsr\"",
                               "name=\"control\"", "name=\"r12\""})
        EXPECT_NE(xml.find(needle), std::string::npos) << needle;
    EXPECT_EQ(ask("qXfer:features:read:other.xml:0,10"), "E00");
    EXPECT_EQ(ask("qAttached"), "1");
    EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S;r");
    EXPECT_EQ(ask("vMustReplyEmpty"), "");
    EXPECT_EQ(ask("Hg0"), "OK");
    EXPECT_EQ(ask("qRcmd," + gdb::to_hex(std::string("time"))), gdb::to_hex(std::string("time 0\n")));
    EXPECT_EQ(ask("qRcmd," + gdb::to_hex(std::string("press R 50ms"))), "OK");
    EXPECT_EQ(target.monitors.back(), "press R 50ms");
    EXPECT_FALSE(protocol.no_ack());
    EXPECT_EQ(ask("QStartNoAckMode"), "OK");
    EXPECT_TRUE(protocol.no_ack());
}

TEST_F(ProtocolTest, ResumeActionsAndPoints) {
    using A = gdb::Protocol::Action;
    struct Case {
        const char* packet;
        A action;
    };
    for (const Case& c : {Case{"c", A::Continue}, Case{"s", A::Step}, Case{"C05", A::Continue},
                          Case{"S0b", A::Step}, Case{"vCont;c", A::Continue}, Case{"vCont;s:1;c", A::Step},
                          Case{"vCont;C02:-1", A::Continue}, Case{"D", A::Detach}, Case{"D;1", A::Detach},
                          Case{"k", A::Kill}, Case{"vKill;1", A::Kill}, Case{"g", A::None}}) {
        EXPECT_EQ(protocol.handle(c.packet).action, c.action) << c.packet;
    }
    EXPECT_EQ(protocol.handle("c8000010").action, A::Continue);
    EXPECT_EQ(target.regs[gdb::kPc], 0x08000010u);
    EXPECT_EQ(ask("Z0,8000020,2"), "OK");
    EXPECT_EQ(ask("Z1,8000024,2"), "OK");
    EXPECT_EQ(target.breaks, (std::set<uint32_t>{0x08000020u, 0x08000024u}));
    EXPECT_EQ(ask("Z0,8000020,4"), "E16"); // the fake takes 2-byte breakpoints only
    EXPECT_EQ(ask("z0,8000020,2"), "OK");
    EXPECT_EQ(ask("Z2,20000010,4"), "OK");
    EXPECT_EQ(ask("Z4,20000014,1"), "OK");
    EXPECT_EQ(ask("Z3,40000000,4"), "E16");
    EXPECT_EQ(ask("Z5,20000000,4"), "");
    EXPECT_EQ(ask("z2,20000010,4"), "OK");
    EXPECT_EQ(target.watches.size(), 1u);
}

TEST_F(ProtocolTest, StopRepliesSayWhy) {
    target.regs[gdb::kPc] = 0x08000100u;
    target.regs[gdb::kSp] = 0x20003FF0u;
    using K = Stop::Kind;
    struct Case {
        K kind;
        uint32_t addr;
        int signal;
        const char* reply;
    };
    const std::string regs = "0f:00010008;0d:f03f0020;";
    for (const Case& c :
         {Case{K::Halted, 0, 0, "T05"}, Case{K::Interrupted, 0, 0, "T02"}, Case{K::Stepped, 0, 0, "T05"},
          Case{K::SoftwareBreak, 0, 0, "T05swbreak:;"}, Case{K::HardwareBreak, 0, 0, "T05hwbreak:;"},
          Case{K::Watch, 0x20000010u, 0, "T05watch:20000010;"},
          Case{K::ReadWatch, 0x20000014u, 0, "T05rwatch:20000014;"},
          Case{K::AccessWatch, 0x2000001cu, 0, "T05awatch:2000001c;"}, Case{K::Fatal, 0, 11, "T0b"}}) {
        Stop s;
        s.kind = c.kind;
        s.addr = c.addr;
        s.signal = c.signal;
        const std::string r(c.reply);
        const std::string want = r.substr(0, 3) + regs + r.substr(3);
        EXPECT_EQ(protocol.stop_reply(s), want);
        EXPECT_EQ(ask("?"), want);
    }
}

// ---- the server on a socket ----------------------------------------------------------------------------

// A gdb stand-in: a blocking loopback client speaking in whole packets.
class Client {
  public:
    explicit Client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    void raw(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Sends a packet and returns the reply's payload (acknowledging it), or "<closed>".
    std::string ask(std::string_view payload) {
        raw(gdb::frame(payload));
        return reply();
    }
    std::string reply(int timeout_ms = 10000) {
        for (;;) {
            for (std::size_t i = 0; i < events_.size(); ++i) {
                if (events_[i].kind == Kind::Packet) {
                    std::string p = events_[i].payload;
                    events_.erase(events_.begin(), events_.begin() + static_cast<long>(i) + 1);
                    if (acks_) raw("+");
                    return p;
                }
                if (events_[i].kind == Kind::Nak) ++naks;
            }
            events_.clear();
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return "<timeout>";
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "<closed>";
            reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)), events_);
        }
    }
    bool acks_ = true;
    int naks = 0;

  private:
    int fd_ = -1;
    bool connected_ = false;
    PacketReader reader_;
    std::vector<PacketReader::Event> events_;
};

struct ServerTest : ::testing::Test {
    FakeTarget target;
    std::unique_ptr<gdb::Server> server;
    std::thread runner;
    std::atomic<int> run_result{-1};
    static constexpr uint64_t kEnd = 2'000'000;

    void SetUp() override {
        gdb::Server::Options o;
        o.slice = 1000;
        o.log = nullptr;
        server = std::make_unique<gdb::Server>(gdb::Endpoint{"127.0.0.1", 0}, target, o);
    }
    // The run loop, as the front end drives it: up to kEnd.
    void start() {
        runner = std::thread([this] { run_result = server->run_until(kEnd) ? 1 : 0; });
    }
    void TearDown() override {
        if (runner.joinable()) runner.join();
    }
};

TEST_F(ServerTest, HaltedUntilContinuedThenBreakpointInterruptAndDetach) {
    start();
    Client c(server->port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.ask("?"), "T050f:00000008;0d:00040020;");
    EXPECT_EQ(target.time, 0u) << "time stands still until the debugger continues";
    EXPECT_EQ(c.ask("Z0,8000040,2"), "OK");
    EXPECT_EQ(c.ask("c"), "T050f:40000008;0d:00040020;swbreak:;");
    EXPECT_EQ(target.time, 0x20u);
    // Continuing from the breakpoint passes it; the next time round it stops there again.
    EXPECT_EQ(c.ask("c"), "T050f:40000008;0d:00040020;swbreak:;");
    EXPECT_EQ(target.time, 0x20u + 512u);
    EXPECT_EQ(c.ask("s"), "T050f:42000008;0d:00040020;");
    EXPECT_EQ(c.ask("z0,8000040,2"), "OK");
    // A watchpoint reports the address, the store not yet done.
    EXPECT_EQ(c.ask("Z2,20000050,4"), "OK");
    const std::string w = c.ask("c");
    EXPECT_EQ(w, "T050f:50000008;0d:00040020;watch:20000050;");
    EXPECT_EQ(target.ram[0x50], 0x52) << "the earlier pass's value";
    EXPECT_EQ(c.ask("z2,20000050,4"), "OK");
    // Running with no point: an interrupt byte halts it at once.
    c.raw(gdb::frame("c"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.raw("\x03");
    const std::string r = c.reply();
    EXPECT_EQ(r.substr(0, 3), "T02") << r;
    const uint64_t halted_at = target.time;
    EXPECT_LT(halted_at, kEnd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(target.time, halted_at) << "halted: time stands still";
    EXPECT_EQ(c.ask("D"), "OK");
    runner.join();
    EXPECT_EQ(run_result, 1);
    EXPECT_EQ(target.time, kEnd) << "after detach the run goes on to its end";
    EXPECT_EQ(server->state(), gdb::Server::State::Detached);
}

TEST_F(ServerTest, NakResendsNoAckModeAndBadChecksums) {
    start();
    Client c(server->port());
    c.raw("$g#00"); // bad checksum: NAK, nothing else
    c.raw("+");
    EXPECT_EQ(c.ask("qAttached"), "1");
    EXPECT_EQ(c.naks, 1);
    // A NAK of the reply gets it again.
    c.raw(gdb::frame("qC"));
    c.raw("-");
    EXPECT_EQ(c.reply(), "QC1");
    EXPECT_EQ(c.reply(), "QC1");
    EXPECT_EQ(c.ask("QStartNoAckMode"), "OK");
    c.acks_ = false;
    EXPECT_EQ(c.ask("qAttached"), "1");
    EXPECT_EQ(c.ask("m20000000,2"), "0000");
    c.raw(gdb::frame("k"));
    runner.join();
    EXPECT_EQ(run_result, 0);
    EXPECT_EQ(server->state(), gdb::Server::State::Killed);
    EXPECT_EQ(target.time, 0u);
}

TEST_F(ServerTest, SecondClientIsRefusedAndTheFirstGoesOn) {
    start();
    Client first(server->port());
    EXPECT_EQ(first.ask("qAttached"), "1");
    Client second(server->port());
    ASSERT_TRUE(second.connected()) << "the second connection is accepted to be told why it is refused";
    const std::string why = second.reply();
    EXPECT_EQ(why.rfind("E.", 0), 0u) << why;
    EXPECT_NE(why.find("already attached"), std::string::npos) << why;
    EXPECT_EQ(second.reply(), "<closed>");
    EXPECT_EQ(first.ask("m8000000,2"), "0007");
    first.raw(gdb::frame("k"));
}

TEST_F(ServerTest, DisconnectInTheMiddleOfAPacketDetaches) {
    target.breaks.insert(0x08000100u); // as if gdb had set it and vanished
    start();
    {
        Client c(server->port());
        EXPECT_EQ(c.ask("qAttached"), "1");
        c.raw("$m8000000,");
    }
    runner.join();
    EXPECT_EQ(run_result, 1);
    EXPECT_EQ(target.time, kEnd);
    EXPECT_TRUE(target.breaks.empty()) << "the points of a vanished debugger are removed";
}

TEST_F(ServerTest, BudgetReturnsWhileHalted) {
    Client c(server->port());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(server->run_until(kEnd, std::chrono::milliseconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    EXPECT_EQ(target.time, 0u);
    EXPECT_TRUE(server->halted());
}

TEST(GdbServer, ListeningErrors) {
    FakeTarget t;
    gdb::Server::Options o;
    o.log = nullptr;
    gdb::Server a(gdb::Endpoint{"127.0.0.1", 0}, t, o);
    try {
        gdb::Server b(gdb::Endpoint{"127.0.0.1", a.port()}, t, o);
        ADD_FAILURE() << "a port in use was taken";
    } catch (const gdb::ServerError& e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    EXPECT_THROW(gdb::Server(gdb::Endpoint{"no-such-host.invalid", 3333}, t, o), gdb::ServerError);
}

TEST(GdbServer, EndpointText) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    for (const Case& c : {Case{"3333", true, "127.0.0.1", 3333}, Case{"0.0.0.0:2331", true, "0.0.0.0", 2331},
                          Case{"localhost:1", true, "localhost", 1}, Case{"[::1]:65535", true, "::1", 65535},
                          Case{"0", false, "", 0}, Case{"65536", false, "", 0}, Case{"", false, "", 0},
                          Case{":3333", false, "", 0}, Case{"host:", false, "", 0}, Case{"33a", false, "", 0},
                          Case{"-1", false, "", 0}, Case{"123456", false, "", 0}}) {
        std::string why;
        const auto e = gdb::parse_endpoint(c.text, &why);
        EXPECT_EQ(e.has_value(), c.ok) << c.text;
        if (e) {
            EXPECT_EQ(e->host, c.host);
            EXPECT_EQ(e->port, c.port);
        } else {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

} // namespace
