// The machine: the simulated chip's core, made of parts with one job each.
//
//   Scheduler       virtual time, the clock rates and the models' events (sim/machine/scheduler.h)
//   Bus             the address map of the peripheral windows and the accesses (sim/machine/bus.h)
//   SystemBlock     SysTick, NVIC and SCB: the Cortex-M0's system control space (system_block.h)
//   HostCpuContext  the thread on which host-compiled code runs as the CPU (sim/machine/cpu_context.h)
//
// Peripheral models are built with the machine they belong to and attached to its bus (sim/board/
// board.h wires the generator's). A machine can be created and destroyed any number of times in a
// process.
//
// The one process-wide hook: the register proxy of the host build (Drivers/Device/reg.h) has no
// machine of its own. On a host CPU's thread its accesses go to that CPU's machine; elsewhere (the
// harness), and the platform layer's CPU primitives, to the current machine (Machine::current()): the
// first machine created, until it is destroyed, or the one made current with make_current().
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/machine/bus.h"
#include "sim/machine/cpu_context.h"
#include "sim/machine/model.h"
#include "sim/machine/scheduler.h"
#include "sim/machine/system_block.h"
#include "sim/machine/time.h"

namespace sim {

struct FastPath;

class Machine {
  public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Scheduler& scheduler() { return sched_; }
    const Scheduler& scheduler() const { return sched_; }
    Bus& bus() { return bus_; }
    SystemBlock& system() { return system_; }
    const SystemBlock& system() const { return system_; }
    HostCpuContext& cpu() { return cpu_; }
    const HostCpuContext& cpu() const { return cpu_; }

    // The machine the register proxy and the CPU primitives reach (nullptr: none yet).
    static Machine* current() { return current_; }
    void make_current() { current_ = this; }

    // ---- what models use ----
    Tick now() const { return sched_.now(); }
    Tick cycle_ticks() const { return sched_.cycle_ticks(); }
    Tick pclk_ticks() const { return sched_.pclk_ticks(); }
    uint32_t hclk_hz() const { return sched_.hclk_hz(); }
    void set_clocks(Tick hclk_ticks, Tick pclk_ticks) { sched_.set_clocks(hclk_ticks, pclk_ticks); }
    void set_irq_line(int irq, bool level) { system_.set_irq_line(irq, level); }
    bool on_cpu() const { return t_on_cpu; }
    // Bus accesses the CPU has made.
    uint64_t accesses() const { return accesses_; }
    // A CPU access on the bus: counted and charged (Bus::kAccessCycles), what came due served first.
    void charge_access() {
        if (count_access_due()) service();
    }
    // An external CPU's access on its own way to a model (it charges nothing, see set_external_cpu).
    void count_external_access() { ++accesses_; }
    void count_external_accesses(uint64_t n) { accesses_ += n; }

    // ---- the running CPU ----
    // Charges n core cycles to the running CPU; serves due events, interrupts and the deadline.
    void charge(uint32_t cycles) {
        if (external_cpu_) return; // an external CPU accounts for its own cycles
        if (sched_.pass(cycles * sched_.cycle_ticks())) service();
    }
    // A poll found a flag clear that becomes set at time t: jump there (or to the next event first).
    void wait_until(Tick t) {
        if (external_cpu_) return wait_hint(t);
        const Tick due = sched_.next_due();
        sched_.jump_to(t < due ? t : due);
        if (sched_.now() >= due) service();
    }
    // One idle cycle of a spin loop on memory; consecutive idle cycles fast-forward to the next event.
    void idle();

    // ---- sync points ----
    // Called with the time whenever a CPU backend hands the machine to the harness (the end of every
    // run_to of the host CPU, of every run of the ARM CPU), so lazily updated models (the SPI's bytes
    // on their way to the panel) are brought up to date before anyone looks.
    void add_sync_hook(std::function<void(Tick)> hook) { sync_hooks_.push_back(std::move(hook)); }
    void sync();

    // ---- an external CPU (the runner of the ARM image) ----
    // The runner owns the clock: it executes instructions, advances time, and takes exceptions itself.
    // Register accesses made on its thread (mark it with t_on_cpu = true) charge nothing; a poll that
    // would jump time records a hint instead and calls on_wait_hint, so the runner can end its slice.
    void set_external_cpu(bool on) {
        external_cpu_ = on;
        sched_.set_proxy_access_free(on);
        bus_.refresh_fast_paths();
    }
    bool external_cpu() const { return external_cpu_; }
    // The earliest time a poll asked to jump to since the last call (kNever: none).
    Tick take_wait_hint() {
        Tick h = wait_hint_;
        wait_hint_ = kNever;
        return h;
    }
    // (on_wait_hint: declared below, after the parts.)

    // ---- system reset ----
    // A CPU backend that models the system reset (SCB AIRCR SYSRESETREQ) sets on_reset_request (declared
    // below): it is called inside the AIRCR write, and the backend resets the board and its core at the
    // next instruction boundary. Without it the request stops the run.

  private:
    friend class HostCpuContext;
    friend struct bus::Proxy;
    friend struct FastPath;

    // Charges an access as charge_access() does, except that serving what has come due is left to the
    // caller: true when it must call service() (before the model sees the access).
    bool count_access_due() {
        ++accesses_;
        if (external_cpu_) return false;
        return sched_.pass(sched_.access_ticks());
    }
    // The same for the register proxy (sim/machine/cpu.cpp), with the external CPU's case left to the
    // serviced path: there an access charges nothing (Scheduler::proxy_access_ticks) and serves nothing.
    bool proxy_access_due() {
        ++accesses_;
        return sched_.pass(sched_.proxy_access_ticks());
    }
    // The register proxy's access through the page after serving what came due (sim/machine/cpu.cpp).
    uint32_t read_serviced(const Bus::Page& p, uint32_t off);
    void write_serviced(const Bus::Page& p, uint32_t value, uint32_t off);
    void write8_serviced(const Bus::Page& p, uint32_t value, uint32_t off);
    // What came due served (not under an external CPU, which serves it itself), deferred work caught up.
    void serve_due() {
        if (!external_cpu_) service();
        sched_.catch_up();
    }
    // Serves due events, then delivers interrupts on the host CPU, then yields at the deadline.
    void service();
    void deliver();
    void wait_hint(Tick t);

    static Machine* current_;

    // The parts; the system block is the scheduler's first model.
    Scheduler sched_;
    Bus bus_;
    SystemBlock system_;
    HostCpuContext cpu_;

    uint64_t accesses_ = 0;
    bool external_cpu_ = false;
    Tick wait_hint_ = kNever;
    std::vector<std::function<void(Tick)>> sync_hooks_;

  public:
    // Called when a poll recorded a wait hint (see set_external_cpu), and at a system reset request.
    // (Declared last: the scheduler is first, at the machine's own address, which the register proxy's
    // fast path then hands on as is.)
    std::function<void()> on_wait_hint;
    std::function<void()> on_reset_request;
};

static_assert(Bus::kAccessCycles == Scheduler::kAccessCycles);

inline void Model::schedule(Tick t) {
    machine_.scheduler().schedule(*this, t);
}

} // namespace sim
