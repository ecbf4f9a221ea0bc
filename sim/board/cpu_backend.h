// One front end, two CPUs. The simulator's front end (scripts, snapshots, captures, window) drives the
// firmware through this interface, whichever CPU runs it: the firmware compiled for the host on the
// machine's host CPU context (sim::HostCpu, sim/firmware/host_cpu.h), or the chip image on the
// emulated Cortex-M0 (emu::UnicornCpu). Both run on a sim::Board: keys, probes and the panel are reached
// through board().
//
// The contract at a sync point: every run_to ends with the machine's sync hooks (Machine::sync), on
// either CPU, so whatever a model brings up to date lazily is up to date when run_to returns.
#pragma once
#include <cstdint>
#include <optional>

#include "sim/board/board.h"
#include "sim/firmware/settings.h"
#include "sim/machine/time.h"

namespace sim {

class CpuBackend {
  public:
    virtual ~CpuBackend() = default;

    // "host" or "arm".
    virtual const char* name() const = 0;
    // The board the CPU runs on.
    virtual Board& board() = 0;
    const Board& board() const { return const_cast<CpuBackend*>(this)->board(); }
    // Starts the firmware from reset.
    virtual void power_on() = 0;
    // Lets the firmware run until virtual time t, then runs the sync hooks; the board is then at rest
    // for the caller.
    virtual void run_to(Tick t) = 0;
    // The firmware is in its fatal stop (masked spin in Error_Handler, or an unhandled exception).
    virtual bool fatal_stop() const = 0;
    // The firmware's settings, and the sample buffer the DAC stream plays (DualSine12bit); absent
    // where the CPU runs an image without them (a bare test image on the emulated core).
    virtual std::optional<FirmwareSettings> settings() const = 0;
    virtual std::optional<DacBuffer> dac_buffer() const = 0;

    // A debugger holds the core: virtual time stands still, and run_to may return before its time
    // (the window keeps drawing meanwhile).
    virtual bool halted() const { return false; }
    // A key edge the user makes now (the window). Under a debugger, edges made while the core is
    // halted are kept for when it runs.
    virtual void user_key(Key k, bool down) {
        if (down)
            board().key_down(k);
        else
            board().key_up(k);
    }

    Tick now() const { return board().machine().now(); }
    void run_for(Tick d) { run_to(now() + d); }
    // Holds key k for `hold`, then releases it.
    void press(Key k, Tick hold) {
        board().key_down(k);
        run_for(hold);
        board().key_up(k);
    }
};

} // namespace sim
