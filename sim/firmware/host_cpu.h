// The firmware compiled for the host, as a CPU backend: it runs on the host CPU context of its board's
// machine. The firmware's globals exist once per process, so it boots once per process; its board is
// the process's host board, created on first use (host_cpu()) and never destroyed (the CPU thread may
// still be parked on the machine when the process exits).
#pragma once
#include "sim/board/board.h"
#include "sim/board/cpu_backend.h"

namespace sim {

class HostCpu final : public CpuBackend {
  public:
    const char* name() const override { return "host"; }
    Board& board() override { return board_; }
    // Installs the firmware's vector table and starts its main on the CPU context. Once per process.
    void power_on() override;
    void run_to(Tick t) override { board_.machine().cpu().run_to(t); }
    bool fatal_stop() const override;
    std::optional<FirmwareSettings> settings() const override;
    std::optional<DacBuffer> dac_buffer() const override;

  private:
    friend HostCpu& host_cpu();
    HostCpu() { board_.machine().make_current(); }
    Board board_;
};

// The process's host CPU and its board.
HostCpu& host_cpu();

// Installs the firmware's exception and interrupt handlers in the machine's vector table, at the
// chip's positions (every device interrupt without a handler of its own goes to Default_Handler).
void install_firmware_vectors(Machine& machine);

} // namespace sim
