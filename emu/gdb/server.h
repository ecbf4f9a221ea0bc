// A GDB remote server on a TCP socket: one debugger at a time, the target halted or run under its
// control. The caller's run loop hands virtual time to run_until(); the server decides whether the
// target runs (continue, step) or stands still (halted: time does not pass) and answers the packets.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "emu/gdb/protocol.h"
#include "emu/gdb/rsp.h"
#include "emu/gdb/target.h"

namespace gdb {

// Where to listen: "PORT" (on the loopback address) or "HOST:PORT".
struct Endpoint {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
};
// Nothing for a malformed text; `why` says what is wrong. Port 0 is refused (the debugger must know
// the port).
std::optional<Endpoint> parse_endpoint(std::string_view text, std::string* why);

// Listening failed (address in use, unknown host, no permission): the message says which.
struct ServerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Server {
  public:
    enum class State : uint8_t {
        Waiting,  // no debugger yet: the target stays halted
        Halted,   // a debugger is attached and the target stands still
        Running,  // a debugger is attached and the target runs
        Detached, // the debugger has gone: the target runs on as without one (the next may attach)
        Killed,   // the debugger ended the run
    };
    struct Options {
        // Virtual time run between two looks at the socket while the target runs (the latency of an
        // interrupt in virtual time).
        uint64_t slice = 480000; // 10 ms of the board's ticks
        // Lines about the session (listening, attached, refused, detached) go here; nullptr: none.
        std::FILE* log = stderr;
        std::string program = "siggen-emu";
        // What the run does once the debugger has gone, for the line that says it left ("the run goes
        // on without it" unless this says otherwise).
        std::function<std::string()> after_detach;
    };

    // Listens on `where`. Throws ServerError.
    Server(const Endpoint& where, Target& target, Options options);
    Server(const Endpoint& where, Target& target) : Server(where, target, Options{}) {}
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port listened on.
    uint16_t port() const { return port_; }
    State state() const { return state_; }
    // A debugger controls the target (waiting for one counts: the target is held for it). After a detach
    // the server goes on listening: the next debugger to attach halts the target where it is.
    bool attached() const {
        return state_ == State::Waiting || state_ == State::Halted || state_ == State::Running;
    }
    bool halted() const { return state_ == State::Waiting || state_ == State::Halted; }

    // Brings the target to virtual time t under the debugger's control: while halted it stands still
    // and the server answers packets; while running it runs in slices, with a look at the socket for the
    // interrupt byte between them. Returns true when t is reached. Returns false when the debugger
    // killed the run, or, with a budget, when that much wall time passed with the target halted.
    bool run_until(uint64_t t, std::chrono::milliseconds budget = std::chrono::milliseconds::zero());
    // Closes the connection and stops listening; the target runs on as after a detach.
    void close();

  private:
    bool serve(int timeout_ms);
    void on_event(const PacketReader::Event& e);
    void send_packet(const std::string& payload);
    void send_raw(std::string_view bytes);
    void halt(const Stop& s);
    void accept_client();
    void refuse_client();
    void drop_client(const char* why);
    void close_listener();
    void log(const std::string& line) const;
    void went_away(const std::string& why);
    void begin_run();
    void range_step(uint64_t t);
    bool interrupt_arrived();

    Target& target_;
    Options options_;
    std::unique_ptr<Protocol> protocol_; // one a session: each debugger starts afresh
    PacketReader reader_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    uint16_t port_ = 0;
    State state_ = State::Waiting;
    std::string last_sent_;       // the last packet, resent on a NAK
    bool resume_pending_ = false; // the next run starts from a stop (a breakpoint at the pc is passed)
    // An interrupt byte that came while the target stood still or stepped: the next stop reports it.
    bool interrupt_pending_ = false;
    // Running after a monitor command (resume, reset run) while gdb thinks the target halted: a stop is
    // kept until gdb continues or steps, then answered at once.
    bool free_running_ = false;
    std::optional<Stop> held_stop_;
    // Range stepping (vCont;r): steps while the pc stays in [range_start_, range_end_).
    bool range_stepping_ = false;
    uint32_t range_start_ = 0, range_end_ = 0;
    // Extended mode: the debugger killed the program, the session goes on (until `run`).
    bool program_killed_ = false;
};

} // namespace gdb
