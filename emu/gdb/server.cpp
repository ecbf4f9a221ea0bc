#include "emu/gdb/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace gdb {

namespace {

std::string peer_name(const sockaddr_storage& a) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return std::string(host) + ":" + serv;
}

} // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text, std::string* why) {
    auto fail = [&](std::string w) -> std::optional<Endpoint> {
        if (why) *why = std::move(w);
        return std::nullopt;
    };
    Endpoint e;
    std::string_view port = text;
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty()) return fail("the host before ':' is empty");
        e.host = std::string(host);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return fail("expected PORT or HOST:PORT with PORT a number from 1 to 65535");
    const unsigned long n = std::stoul(std::string(port));
    if (n < 1 || n > 65535) return fail("the port must be from 1 to 65535");
    e.port = static_cast<uint16_t>(n);
    return e;
}

Server::Server(const Endpoint& where, Target& target, Options options)
    : target_(target), options_(std::move(options)), protocol_(std::make_unique<Protocol>(target)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(where.port);
    if (const int e = getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found); e != 0)
        throw ServerError("--gdb: cannot listen on " + where.host + ": " + gai_strerror(e));
    std::string error = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        // A port left in TIME_WAIT by an earlier run can be taken again; one that is listened on cannot.
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 2) == 0) {
            listen_fd_ = fd;
            break;
        }
        error = std::strerror(errno);
        if (errno == EADDRINUSE) error = "the port is in use (another server listens on it)";
        ::close(fd);
    }
    freeaddrinfo(found);
    if (listen_fd_ < 0)
        throw ServerError("--gdb: cannot listen on " + where.host + ":" + port + ": " + error);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    log("waiting for a debugger on " + where.host + ":" + std::to_string(port_) +
        " (the core is halted at the reset vector)");
}

Server::~Server() {
    if (client_fd_ >= 0) ::close(client_fd_);
    close_listener();
}

void Server::close() {
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
    close_listener();
    if (state_ != State::Killed) state_ = State::Detached;
}

void Server::log(const std::string& line) const {
    if (!options_.log) return;
    std::fprintf(options_.log, "%s: gdb: %s\n", options_.program.c_str(), line.c_str());
    std::fflush(options_.log);
}

void Server::close_listener() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

bool Server::run_until(uint64_t t, std::chrono::milliseconds budget) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = budget.count() > 0;
    const auto wall_end = Clock::now() + budget;
    while (target_.now() < t) {
        switch (state_) {
        case State::Killed:
            return false;
        case State::Detached: {
            // In slices, with a look for the next debugger between them.
            const uint64_t until = std::min<uint64_t>(t, target_.now() + options_.slice);
            target_.run(until, std::exchange(resume_pending_, false));
            serve(0);
            break;
        }
        case State::Waiting:
        case State::Halted: {
            int timeout = -1;
            if (bounded) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(wall_end - Clock::now());
                if (left.count() <= 0) return false;
                timeout = static_cast<int>(left.count());
            }
            serve(timeout);
            break;
        }
        case State::Running: {
            if (range_stepping_) {
                range_step(t);
                break;
            }
            const uint64_t until = std::min<uint64_t>(t, target_.now() + options_.slice);
            const Stop s = target_.run(until, std::exchange(resume_pending_, false));
            if (s.kind != Stop::Kind::None) {
                if (free_running_) { // gdb is not waiting for it: kept for its next continue or step
                    held_stop_ = s;
                    free_running_ = false;
                    state_ = State::Halted;
                    if (s.kind == Stop::Kind::Fatal) log("the firmware stopped: " + s.why);
                } else {
                    halt(s);
                }
                break;
            }
            serve(0);
            break;
        }
        }
    }
    return state_ != State::Killed;
}

// Steps while the pc stays in the range, a batch at a time, up to virtual time t; between batches the
// socket is looked at for the interrupt byte.
void Server::range_step(uint64_t t) {
    for (int i = 0; i < 2048 && target_.now() < t; ++i) {
        const Stop s = target_.step();
        const uint32_t pc = target_.pc();
        if (s.kind != Stop::Kind::Stepped || pc < range_start_ || pc >= range_end_) return halt(s);
    }
    serve(0);
}

// Waits up to timeout_ms (-1: for ever) for the client or a new connection, then handles what came.
bool Server::serve(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    int client_slot = -1, listen_slot = -1;
    if (client_fd_ >= 0) {
        client_slot = n;
        fds[n++] = {client_fd_, POLLIN, 0};
    }
    if (listen_fd_ >= 0) {
        listen_slot = n;
        fds[n++] = {listen_fd_, POLLIN, 0};
    }
    if (n == 0) return false;
    const int r = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (r <= 0) return false;
    if (listen_slot >= 0 && (fds[listen_slot].revents & POLLIN)) {
        if (client_fd_ < 0 && (state_ == State::Waiting || state_ == State::Detached))
            accept_client();
        else
            refuse_client();
    }
    if (client_slot >= 0 && client_fd_ >= 0 && (fds[client_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        const ssize_t got = recv(client_fd_, buf, sizeof buf, 0);
        if (got <= 0) {
            drop_client(reader_.mid_packet() ? "the debugger disconnected in the middle of a packet"
                                             : "the debugger disconnected");
            return true;
        }
        std::vector<PacketReader::Event> events;
        reader_.feed(std::string_view(buf, static_cast<std::size_t>(got)), events);
        for (const auto& e : events) {
            if (client_fd_ < 0) break;
            on_event(e);
        }
        // Packets that came behind a continue are answered between the run's slices.
    }
    return true;
}

void Server::accept_client() {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fd_ = fd;
    const bool was_running = state_ == State::Detached;
    state_ = State::Halted;
    protocol_ = std::make_unique<Protocol>(target_);
    reader_ = PacketReader{};
    last_sent_.clear();
    resume_pending_ = true;
    char at[48] = "";
    if (was_running) std::snprintf(at, sizeof at, " (the core halted at pc 0x%08X)", target_.pc());
    log("debugger attached from " + peer_name(peer) + at);
}

// A second debugger while one is attached: told so, and closed. The session in progress is untouched.
void Server::refuse_client() {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string msg = options_.program + ": a debugger is already attached; one at a time";
    // The answer to its first packet is an error reply with that text (gdb prints it), then the close.
    // It is waited for briefly: gdb sends its first packet at once.
    // Its bytes are read until the first packet is whole (or half a second has passed), and after
    // the reply until it closes, so that the close does not reset the connection before the reply is
    // read.
    auto drain = [fd](int ms, bool until_packet) {
        std::string got;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            char buf[1024];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
            const std::size_t hash = got.find('#');
            if (until_packet && hash != std::string::npos && got.size() >= hash + 3) return;
        }
    };
    drain(500, true);
    std::string f = "+";
    f += frame("E." + msg);
    (void)!send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    drain(200, false);
    ::close(fd);
    log("refused a second debugger from " + peer_name(peer) + ": one is already attached");
}

void Server::drop_client(const char* why) {
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
    reader_ = PacketReader{};
    if (state_ == State::Killed || state_ == State::Detached) return;
    went_away(why);
}

// The debugger has gone (detached or disconnected): its points go; the run goes on without it and the
// server listens for the next one. A program it killed in extended mode stays killed: the run ends.
void Server::went_away(const std::string& why) {
    target_.clear_points();
    range_stepping_ = false;
    free_running_ = false;
    held_stop_.reset();
    interrupt_pending_ = false;
    if (program_killed_) {
        state_ = State::Killed;
        close_listener();
        log(why + " with the program killed; the run ends");
        return;
    }
    state_ = State::Detached;
    resume_pending_ = true;
    log(why + "; " +
        (options_.after_detach ? options_.after_detach() : std::string("the run goes on without it")));
}

void Server::send_raw(std::string_view bytes) {
    while (!bytes.empty() && client_fd_ >= 0) {
        const ssize_t n = send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return drop_client("the debugger's connection failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Server::send_packet(const std::string& payload) {
    last_sent_ = frame(payload);
    send_raw(last_sent_);
}

void Server::halt(const Stop& s) {
    state_ = State::Halted;
    range_stepping_ = false;
    free_running_ = false;
    Stop r = s;
    // An interrupt that came while the target stood still or stepped: this stop reports it.
    if (std::exchange(interrupt_pending_, false) && s.kind != Stop::Kind::Fatal)
        r = Stop{Stop::Kind::Interrupted, 0, 2, {}};
    if (r.kind == Stop::Kind::Fatal) log("the firmware stopped: " + r.why);
    send_packet(protocol_->stop_reply(r));
}

// Before a continue or a step: a stop kept while free running, or an interrupt kept while halted, is
// the answer at once. True when it was.
bool Server::interrupt_arrived() {
    if (held_stop_) {
        const Stop h = *held_stop_;
        held_stop_.reset();
        halt(h);
        return true;
    }
    if (interrupt_pending_) {
        halt(Stop{Stop::Kind::Interrupted, 0, 2, {}});
        return true;
    }
    return false;
}

void Server::begin_run() {
    if (free_running_) { // already running: gdb now waits for the stop
        free_running_ = false;
        return;
    }
    state_ = State::Running;
    resume_pending_ = true;
}

void Server::on_event(const PacketReader::Event& e) {
    using Kind = PacketReader::Event::Kind;
    const bool acks = !protocol_->no_ack();
    switch (e.kind) {
    case Kind::Ack:
        return;
    case Kind::Nak:
        if (acks && !last_sent_.empty()) send_raw(last_sent_);
        return;
    case Kind::BadChecksum:
        if (acks) send_raw("-");
        return;
    case Kind::TooLong:
        if (acks) send_raw("+");
        send_packet("E01");
        return;
    case Kind::Interrupt:
        // Running: halt now. Halted (between gdb's single steps, or before it resumes): kept, and the
        // next stop reports it, so that a Ctrl-C during stepi N, until or a software watchpoint is seen.
        if (state_ == State::Running && !free_running_)
            halt(Stop{Stop::Kind::Interrupted, 0, 2, {}});
        else
            interrupt_pending_ = true;
        return;
    case Kind::Packet:
        break;
    }
    if (acks) send_raw("+");
    const Protocol::Answer a = protocol_->handle(e.payload);
    if (a.reply) send_packet(*a.reply);
    switch (a.action) {
    case Protocol::Action::None:
        switch (target_.take_run_request()) {
        case Target::RunRequest::None:
            break;
        case Target::RunRequest::Run: // gdb thinks the core halted: a stop waits for its continue
            state_ = State::Running;
            free_running_ = true;
            held_stop_.reset();
            resume_pending_ = true;
            break;
        case Target::RunRequest::Halt:
            if (state_ == State::Running) state_ = State::Halted;
            free_running_ = false;
            break;
        }
        return;
    case Protocol::Action::Continue:
        if (program_killed_) return send_packet("X09");
        if (interrupt_arrived()) return;
        begin_run();
        return;
    case Protocol::Action::Step:
        if (program_killed_) return send_packet("X09");
        if (interrupt_arrived()) return;
        free_running_ = false;
        state_ = State::Halted;
        halt(target_.step());
        return;
    case Protocol::Action::RangeStep:
        if (program_killed_) return send_packet("X09");
        if (interrupt_arrived()) return;
        free_running_ = false;
        range_start_ = a.range_start;
        range_end_ = a.range_end;
        range_stepping_ = true;
        state_ = State::Running;
        return;
    case Protocol::Action::Restart:
        if (!target_.restart()) {
            log("the debugger asked for a restart, which is not available here");
            if (a.reply_after) send_packet("E16");
            return;
        }
        program_killed_ = false;
        interrupt_pending_ = false;
        held_stop_.reset();
        free_running_ = false;
        range_stepping_ = false;
        state_ = State::Halted;
        resume_pending_ = false;
        log("the debugger restarted the run: powered on again, halted at the reset vector");
        if (a.reply_after) send_packet(protocol_->stop_reply(Stop{Stop::Kind::Halted, 0, 5, {}}));
        return;
    case Protocol::Action::Detach:
        if (client_fd_ >= 0) ::close(client_fd_);
        client_fd_ = -1;
        reader_ = PacketReader{};
        went_away("the debugger detached");
        return;
    case Protocol::Action::Kill:
        if (protocol_->extended()) {
            // Extended mode: the program ends, the session stays for gdb's next run.
            program_killed_ = true;
            target_.clear_points();
            state_ = State::Halted;
            free_running_ = false;
            held_stop_.reset();
            range_stepping_ = false;
            log("the debugger killed the program; the session goes on (gdb's run powers the board on again)");
            return;
        }
        if (client_fd_ >= 0) ::close(client_fd_);
        client_fd_ = -1;
        state_ = State::Killed;
        close_listener();
        log("the debugger killed the run");
        return;
    }
}

} // namespace gdb
