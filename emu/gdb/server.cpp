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
    : target_(target), options_(std::move(options)), protocol_(target) {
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
        case State::Detached:
            target_.run(t, std::exchange(resume_pending_, false));
            break;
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
            const uint64_t until = std::min<uint64_t>(t, target_.now() + options_.slice);
            const Stop s = target_.run(until, std::exchange(resume_pending_, false));
            if (s.kind != Stop::Kind::None) {
                halt(s);
                break;
            }
            serve(0);
            break;
        }
        }
    }
    return state_ != State::Killed;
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
        if (client_fd_ < 0 && state_ == State::Waiting)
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
    state_ = State::Halted;
    log("debugger attached from " + peer_name(peer));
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
    target_.clear_points();
    state_ = State::Detached;
    resume_pending_ = true;
    close_listener();
    log(std::string(why) + "; the run goes on without it");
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
    if (s.kind == Stop::Kind::Fatal) log("the firmware stopped: " + s.why);
    send_packet(protocol_.stop_reply(s));
}

void Server::on_event(const PacketReader::Event& e) {
    using Kind = PacketReader::Event::Kind;
    const bool acks = !protocol_.no_ack();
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
        // While halted an interrupt has nothing to stop (gdb had its stop reply already).
        if (state_ == State::Running) halt(Stop{Stop::Kind::Interrupted, 0, 2, {}});
        return;
    case Kind::Packet:
        break;
    }
    if (acks) send_raw("+");
    const Protocol::Answer a = protocol_.handle(e.payload);
    if (a.reply) send_packet(*a.reply);
    switch (a.action) {
    case Protocol::Action::None:
        return;
    case Protocol::Action::Continue:
        state_ = State::Running;
        resume_pending_ = true;
        return;
    case Protocol::Action::Step:
        halt(target_.step());
        return;
    case Protocol::Action::Detach:
        target_.clear_points();
        if (client_fd_ >= 0) ::close(client_fd_);
        client_fd_ = -1;
        state_ = State::Detached;
        resume_pending_ = true;
        close_listener();
        log("the debugger detached; the run goes on without it");
        return;
    case Protocol::Action::Kill:
        if (client_fd_ >= 0) ::close(client_fd_);
        client_fd_ = -1;
        state_ = State::Killed;
        close_listener();
        log("the debugger killed the run");
        return;
    }
}

} // namespace gdb
