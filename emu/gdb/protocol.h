// The meaning of the GDB remote packets for a single-threaded Cortex-M0 target, independent of the
// transport: a packet in, its reply and what the run should do next out.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "emu/gdb/target.h"

namespace gdb {

// The target description: an M-profile core (org.gnu.gdb.arm.m-profile: r0-r12, sp, lr, pc, xpsr) and
// its system registers (org.gnu.gdb.arm.m-system: msp, psp, primask, control).
std::string_view target_xml();

class Protocol {
  public:
    enum class Action : uint8_t {
        None,
        Continue,  // run until a stop; the reply comes with the stop
        Step,      // one instruction; the reply comes with the stop
        Detach,    // the debugger leaves; the run goes on without it
        Kill,      // the debugger ends the run (in extended mode: the program, the session stays)
        Restart,   // power-on again (vRun: the stop reply comes after it; R: no reply)
        RangeStep, // step while the pc stays in [range_start, range_end); the reply comes with the stop
    };
    struct Answer {
        std::optional<std::string> reply; // the payload to send, if any
        Action action = Action::None;
        uint32_t range_start = 0, range_end = 0;
        bool reply_after = false; // Restart: a stop reply is due once it is done
    };

    explicit Protocol(Target& target) : target_(target) {}

    // The answer to one packet's payload (escapes as received). Malformed packets get an error reply.
    Answer handle(std::string_view payload);
    // The stop reply for `s` (T packet); also kept as the answer to '?'.
    std::string stop_reply(const Stop& s);
    // The last stop (the core is halted at power-on before anything runs).
    const Stop& last_stop() const { return last_; }

    // QStartNoAckMode was accepted: no '+'/'-' from here on (after the acknowledgement of that packet).
    bool no_ack() const { return no_ack_; }
    // The debugger asked for extended mode ('!', gdb's target extended-remote).
    bool extended() const { return extended_; }

  private:
    Answer query(std::string_view p);
    Answer memory_read(std::string_view args);
    Answer memory_write(std::string_view args, bool binary);
    Answer point(std::string_view args, bool insert);
    Answer resume(std::string_view args, Action a);
    Answer vcont(std::string_view actions);
    Answer registers_write(std::string_view hex);
    Answer register_read(std::string_view args);
    Answer register_write(std::string_view args);
    Answer features(std::string_view args);

    Target& target_;
    Stop last_{Stop::Kind::Halted, 0, 5, {}};
    bool no_ack_ = false;
    bool extended_ = false;
};

} // namespace gdb
