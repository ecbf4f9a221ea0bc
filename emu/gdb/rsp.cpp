#include "emu/gdb/rsp.h"

namespace gdb {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

bool needs_escape(char c) {
    return c == '$' || c == '#' || c == '}' || c == '*';
}

} // namespace

void PacketReader::feed(std::string_view bytes, std::vector<Event>& out) {
    using Kind = Event::Kind;
    for (const char c : bytes) {
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Body;
                body_.clear();
                sum_ = 0;
                too_long_ = false;
            } else if (c == '\x03') {
                out.push_back({Kind::Interrupt, {}});
            } else if (c == '+') {
                out.push_back({Kind::Ack, {}});
            } else if (c == '-') {
                out.push_back({Kind::Nak, {}});
            }
            break;
        case State::Body:
            if (c == '#') {
                state_ = State::Check1;
                break;
            }
            if (c == '$') { // a new packet starts: the unfinished one is lost, as gdb would resend it
                body_.clear();
                sum_ = 0;
                too_long_ = false;
                break;
            }
            sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
            if (body_.size() < kMaxPayload)
                body_.push_back(c);
            else
                too_long_ = true;
            break;
        case State::Check1:
            check_hi_ = hex_digit(c);
            state_ = State::Check2;
            break;
        case State::Check2: {
            const int lo = hex_digit(c);
            state_ = State::Idle;
            if (check_hi_ < 0 || lo < 0 || static_cast<uint8_t>(check_hi_ * 16 + lo) != sum_) {
                out.push_back({Kind::BadChecksum, {}});
            } else if (too_long_) {
                out.push_back({Kind::TooLong, {}});
            } else {
                out.push_back({Kind::Packet, std::move(body_)});
            }
            body_.clear();
            break;
        }
        }
    }
}

uint8_t checksum(std::string_view payload) {
    uint8_t s = 0;
    for (const char c : payload)
        s = static_cast<uint8_t>(s + static_cast<uint8_t>(c));
    return s;
}

std::string frame(std::string_view payload) {
    const uint8_t s = checksum(payload);
    std::string f;
    f.reserve(payload.size() + 4);
    f += '$';
    f += payload;
    f += '#';
    f += kDigits[s >> 4];
    f += kDigits[s & 15];
    return f;
}

std::string escape_binary(std::string_view data) {
    std::string e;
    e.reserve(data.size());
    for (const char c : data) {
        if (needs_escape(c)) {
            e += '}';
            e += static_cast<char>(c ^ 0x20);
        } else {
            e += c;
        }
    }
    return e;
}

std::optional<std::string> unescape_binary(std::string_view data) {
    std::string d;
    d.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '}') {
            d += data[i];
            continue;
        }
        if (++i == data.size()) return std::nullopt;
        d += static_cast<char>(data[i] ^ 0x20);
    }
    return d;
}

std::string to_hex(const uint8_t* bytes, std::size_t n) {
    std::string h;
    h.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        h += kDigits[bytes[i] >> 4];
        h += kDigits[bytes[i] & 15];
    }
    return h;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string b;
    b.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b += static_cast<char>(hi * 16 + lo);
    }
    return b;
}

std::string hex_le32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return to_hex(b, 4);
}

std::optional<uint32_t> parse_hex_le32(std::string_view hex8) {
    if (hex8.size() != 8) return std::nullopt;
    const auto b = from_hex(hex8);
    if (!b) return std::nullopt;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>((*b)[static_cast<std::size_t>(i)]);
    return v;
}

std::optional<uint32_t> parse_hex(std::string_view digits) {
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (const char c : digits) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

std::string hex_number(uint32_t v) {
    std::string h;
    do {
        h.insert(h.begin(), kDigits[v & 15]);
        v >>= 4;
    } while (v);
    return h;
}

std::optional<std::pair<std::string_view, std::string_view>> split2(std::string_view s, char sep) {
    const std::size_t i = s.find(sep);
    if (i == std::string_view::npos) return std::nullopt;
    return std::pair{s.substr(0, i), s.substr(i + 1)};
}

} // namespace gdb
