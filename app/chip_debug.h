// siggen-emu under a debugger: the chip image's core on the simulated board as a GDB target, and the
// CPU backend the front end drives while a debugger controls the run.
//
// The front end's run loop (steps, window) calls run_to() as for any CPU; here the GDB server decides
// whether the core runs or stands still. Virtual time does not pass while the core is halted; key
// presses made meanwhile (monitor press, the window's keys) are kept and happen when it runs, at the
// spacing they were given.
#pragma once
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "emu/chip_cpu.h"
#include "emu/core_debug.h"
#include "emu/gdb/server.h"
#include "emu/gdb/target.h"
#include "app/run_outcome.h"
#include "sim/board/cpu_backend.h"

namespace emu {

// The debugger killed the run (k): the front end ends it at once, with its own exit status.
struct DebuggerKilled : sim::app::RunEnded {
    DebuggerKilled() : sim::app::RunEnded("the debugger killed the run", sim::app::ExitStatus::Killed) {}
};

struct DebugOptions {
    gdb::Endpoint where;
    std::filesystem::path out_dir = "sim-out"; // monitor screenshot/snapshot files, as the steps'
    int scale = 1;
    std::string program = "siggen-emu";
    // Break and watch points as the Cortex-M0 has them (4 breakpoint and 2 watchpoint comparators);
    // false lifts the limit.
    bool point_limits = true;
};

// The chip's debug units: the breakpoint unit's comparators and the data watchpoint unit's.
constexpr int kBreakpointUnits = 4, kWatchpointUnits = 2;

class DebuggedCpu final : public sim::CpuBackend, private gdb::Target {
  public:
    // Listens at once (throws gdb::ServerError; std::runtime_error for a core without a debug
    // interface); the core stays at the reset vector until a debugger attaches and continues.
    DebuggedCpu(ChipCpu& cpu, DebugOptions options);
    // With `remake`, monitor reset powers the board on again: remake destroys the CPU it gave before
    // and returns a new one, with a new board and the image loaded afresh. `reset_allowed` says why
    // not now (a capture in progress holds the old board), or nothing.
    using Remake = std::function<ChipCpu&()>;
    void enable_reset(Remake remake, std::function<std::optional<std::string>()> reset_allowed);
    ~DebuggedCpu() override;

    // ---- sim::CpuBackend ----
    const char* name() const override { return cpu_->name(); }
    sim::Board& board() override { return cpu_->board(); }
    void power_on() override;
    // Returns at t, or earlier with a halted core when a wall-time budget is set (the window).
    // Throws DebuggerKilled.
    void run_to(sim::Tick t) override;
    bool fatal_stop() const override { return cpu_->fatal_stop(); }
    std::optional<sim::FirmwareSettings> settings() const override { return cpu_->settings(); }
    std::optional<sim::DacBuffer> dac_buffer() const override { return cpu_->dac_buffer(); }
    bool halted() const override { return server_->halted(); }
    void user_key(sim::Key k, bool down) override;

    // While halted, run_to returns after this much wall time (zero: it waits for the debugger).
    void set_halted_budget(std::chrono::milliseconds b) { budget_ = b; }
    // After the last step: the board runs on for as long as a debugger is attached, or until `stop`
    // says so (looked at between seconds of virtual time, and within the halted budget while halted).
    void run_on(const std::function<bool()>& stop = {});
    gdb::Server& server() { return *server_; }
    // Files written by monitor commands.
    const std::vector<std::filesystem::path>& written() const { return written_; }

  private:
    // ---- gdb::Target ----
    uint32_t read_register(int n) override { return debug_->debug_reg(n); }
    bool write_register(int n, uint32_t value) override { return debug_->set_debug_reg(n, value); }
    std::size_t read_memory(uint32_t addr, uint8_t* out, std::size_t len) override;
    bool write_memory(uint32_t addr, const uint8_t* data, std::size_t len) override;
    bool insert_point(gdb::PointKind kind, uint32_t addr, uint32_t len) override;
    bool remove_point(gdb::PointKind kind, uint32_t addr, uint32_t len) override;
    void clear_points() override;
    gdb::Stop step() override;
    gdb::Stop run(uint64_t until, bool resuming) override;
    uint64_t now() const override;
    std::string monitor(std::string_view command) override;
    bool restart() override;
    RunRequest take_run_request() override { return std::exchange(run_request_, RunRequest::None); }
    uint32_t pc() override { return cpu_->pc(); }

    struct Edge {
        sim::Tick at;
        sim::Key key;
        bool down;
    };
    void queue_key(sim::Key k, bool down, sim::Tick gap);
    void apply_due_keys();
    std::string fatal_why(int& signal) const;
    std::string status() const;

    std::string reset(std::string_view mode);
    bool power_on_again();
    std::optional<gdb::Stop> serve_due_interrupts();
    std::optional<gdb::Stop> fatal_once();
    std::string memory_display(std::string_view word, const std::vector<std::string>& args);
    std::string memory_write_command(std::string_view word, const std::vector<std::string>& args);
    std::string registers_command(const std::vector<std::string>& args);

    ChipCpu* cpu_;
    std::unique_ptr<CoreDebug> debug_;
    Remake remake_;
    std::function<std::optional<std::string>()> reset_allowed_;
    DebugOptions options_;
    std::unique_ptr<gdb::Server> server_;
    std::chrono::milliseconds budget_{0};
    std::deque<Edge> edges_;
    sim::Tick queue_end_ = 0;
    std::chrono::steady_clock::time_point last_halted_key_{};
    bool fatal_reported_ = false;
    bool steps_done_ = false; // in run_on: past the last step
    RunRequest run_request_ = RunRequest::None;
    struct Point {
        gdb::PointKind kind;
        uint32_t addr, len;
        bool operator==(const Point&) const = default;
    };
    std::vector<Point> points_; // as inserted, for the units' count
    std::vector<std::filesystem::path> written_;
};

} // namespace emu
