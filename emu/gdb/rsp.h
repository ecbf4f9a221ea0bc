// GDB Remote Serial Protocol, the byte level: packet framing and checksums, the interrupt byte,
// acknowledgements, and the hex and binary encodings packets carry.
//
//   $payload#cs   cs: two hex digits, the sum of the payload's bytes modulo 256
//   +  -          acknowledgement of a good packet, request to resend a bad one
//   0x03          interrupt (Ctrl-C in gdb) while the target runs
//
// Binary data (X packets, qXfer replies) escapes '$', '#', '}' and '*' as '}' followed by the byte
// XOR 0x20. Run-length encoding is optional for both sides and never produced here; gdb does not send
// it to a stub.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gdb {

// The largest payload accepted from the client, and advertised to it (qSupported PacketSize). The
// longest packets gdb sends are memory writes: PacketSize bounds them.
constexpr std::size_t kMaxPayload = 16384;

// Splits the byte stream from the client into packets, interrupts and acknowledgements.
class PacketReader {
  public:
    struct Event {
        enum class Kind : uint8_t {
            Packet,      // a packet with a good checksum: payload holds its body, escapes untouched
            BadChecksum, // a framed packet whose checksum does not match (or is not hex): NAK it
            TooLong,     // a packet longer than kMaxPayload, dropped whole: answer with an error
            Interrupt,   // the interrupt byte outside a packet
            Ack,
            Nak,
        };
        Kind kind;
        std::string payload;
    };

    // Takes the next bytes from the client; appends every completed event to `out`. Bytes outside a
    // packet other than the interrupt byte and acknowledgements are ignored, as gdb's stubs do.
    void feed(std::string_view bytes, std::vector<Event>& out);
    // Inside a packet ('$' seen, its checksum not yet complete).
    bool mid_packet() const { return state_ != State::Idle; }

  private:
    enum class State : uint8_t { Idle, Body, Check1, Check2 };
    State state_ = State::Idle;
    std::string body_;
    uint8_t sum_ = 0;
    int check_hi_ = -1; // first checksum digit, -1 when it was not a hex digit
    bool too_long_ = false;
};

uint8_t checksum(std::string_view payload);
// "$payload#cs" with payload sent as is (it must hold none of '$', '#', '}', '*' unescaped).
std::string frame(std::string_view payload);
// Escapes '$', '#', '}' and '*' in binary data for a reply.
std::string escape_binary(std::string_view data);
// Undoes escape_binary; nothing when the data ends in a lone '}'.
std::optional<std::string> unescape_binary(std::string_view data);

// Lower-case hex of every byte, in order.
std::string to_hex(std::string_view bytes);
std::string to_hex(const uint8_t* bytes, std::size_t n);
// Bytes from pairs of hex digits (either case); nothing for an odd length or a non-hex digit.
std::optional<std::string> from_hex(std::string_view hex);
// A register's value as the target stores it: little-endian, 8 hex digits.
std::string hex_le32(uint32_t v);
std::optional<uint32_t> parse_hex_le32(std::string_view hex8);
// A number as gdb writes addresses and lengths: 1 to 8 hex digits, big-endian (most significant
// first). Nothing for an empty, over-long or non-hex field.
std::optional<uint32_t> parse_hex(std::string_view digits);
std::string hex_number(uint32_t v);

// Splits "a,b" (or "a:b") at the first separator; nothing if it is missing.
std::optional<std::pair<std::string_view, std::string_view>> split2(std::string_view s, char sep);

} // namespace gdb
