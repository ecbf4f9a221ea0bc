// A debugger's side of the GDB remote protocol, packet by packet, for tests that drive siggen-emu --gdb
// without gdb: connect to the port, ask, read the reply.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "emu/gdb/rsp.h"

namespace support {

struct Client {
    int fd = -1;
    explicit Client(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0) close(fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Sends one packet and returns the payload of the reply ("<timeout>" after 10 s, "<closed>").
    std::string ask(const std::string& payload) const {
        const std::string f = gdb::frame(payload);
        (void)!::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
        std::string got;
        for (;;) {
            const std::size_t d = got.find('$');
            if (d != std::string::npos && got.find('#', d) != std::string::npos &&
                got.size() >= got.find('#', d) + 3)
                return got.substr(d + 1, got.find('#', d) - d - 1);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return "<timeout>";
            char buf[8192];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return "<closed>";
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
};

// A loopback port nobody listens on now (the kernel's choice for port 0).
inline uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

} // namespace support
