// One front end, two CPUs. The simulator's front end (scripts, snapshots, captures, window) drives the
// firmware through this interface, whichever CPU runs it: the firmware compiled for the host on the
// board's CPU thread (HostCpu below), or the chip image on the emulated Cortex-M0 (emu::ArmCpu).
// Both run on the same board models: keys, probes and the panel are reached through sim::chip().
#pragma once
#include <array>
#include <cstdint>

#include "main.h"
#include "sim/board.h"
#include "sim/chip.h"
#include "sim/time.h"
#include "wave.h"

namespace sim {

// The generator's settings as the firmware holds them.
struct FirmwareSettings {
    uint8_t mune_1 = 0;
    uint8_t set_index = 0;
    int8_t Wave_type = 0;
    uint32_t frequency1 = 0;
    uint32_t frequency2 = 0;
    float amplitude = 0;
    float excursion = 0;
    uint8_t duty = 0;
    uint8_t flag_flash = 0;
    bool operator==(const FirmwareSettings&) const = default;
};

using DacBuffer = std::array<uint16_t, WAVE_SAMPLES>;

class CpuBackend {
  public:
    virtual ~CpuBackend() = default;

    // "host" or "arm".
    virtual const char* name() const = 0;
    // Builds the board and starts the firmware from reset. Once per process.
    virtual void power_on() = 0;
    // Lets the firmware run until virtual time t; the board is then at rest for the caller.
    virtual void run_until(Tick t) = 0;
    // The firmware is in its fatal stop (masked spin in Error_Handler, or an unhandled exception).
    virtual bool fatal_stop() const = 0;
    virtual FirmwareSettings settings() const = 0;
    // The sample buffer the DAC stream plays (DualSine12bit).
    virtual DacBuffer dac_buffer() const = 0;

    // A debugger holds the core: virtual time stands still, and run_until may return before its time
    // (the window keeps drawing meanwhile).
    virtual bool halted() const { return false; }
    // A key edge the user makes now (the window). Under a debugger, edges made while the core is
    // halted are kept for when it runs.
    virtual void user_key(Key k, bool down) {
        if (down)
            key_down(k);
        else
            key_up(k);
    }

    void run_for(Tick d) { run_until(board().now() + d); }
    // Holds key k for `hold`, then releases it (as sim::press, on this CPU).
    void press(Key k, Tick hold) {
        key_down(k);
        run_for(hold);
        key_up(k);
    }
};

// The firmware compiled for the host.
class HostCpu final : public CpuBackend {
  public:
    const char* name() const override { return "host"; }
    void power_on() override { sim::power_on(); }
    void run_until(Tick t) override { board().run_until(t); }
    bool fatal_stop() const override { return sim::fatal_stop(); }
    FirmwareSettings settings() const override {
        FirmwareSettings s;
        s.mune_1 = mune_1;
        s.set_index = set_index;
        s.Wave_type = Wave_type;
        s.frequency1 = frequency1;
        s.frequency2 = frequency2;
        s.amplitude = amplitude;
        s.excursion = excursion;
        s.duty = duty;
        s.flag_flash = flag_flash;
        return s;
    }
    DacBuffer dac_buffer() const override {
        DacBuffer b;
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = DualSine12bit[i];
        return b;
    }
};

// The process's host CPU: the firmware's globals exist once per process, and so does its board.
inline HostCpu& host_cpu() {
    static HostCpu cpu;
    return cpu;
}

} // namespace sim
