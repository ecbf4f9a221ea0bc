// The host CPU context: the thread on which host-compiled code (the firmware's main, its handlers, or
// a test's program) runs as the machine's CPU. It hands a baton back and forth with the harness, so
// exactly one of the two runs at any moment: the models need no locks and every run is deterministic.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/machine/time.h"

namespace sim {

class Machine;

// True on the thread that runs a simulated CPU (a host CPU context, or the ARM runner while it runs).
// (__thread: a plain thread-local word, read without the initialisation check every other translation
// unit would make for thread_local.) The register proxy's view on a host CPU's thread is t_proxy
// (sim/machine/bus.h), which the context hands to its machine's bus at its first turn.
extern __thread bool t_on_cpu;

class HostCpuContext {
  public:
    explicit HostCpuContext(Machine& machine);
    // A CPU thread still parked on the baton stays parked: its baton is never freed.
    ~HostCpuContext();
    HostCpuContext(const HostCpuContext&) = delete;
    HostCpuContext& operator=(const HostCpuContext&) = delete;

    // Starts the CPU thread with `entry`, parked until the first run_to. Once per machine.
    void start(std::function<void()> entry);
    bool started() const { return started_; }
    // Lets the CPU run until virtual time t, then runs the machine's sync hooks; from the harness.
    void run_to(Tick t);
    void run_for(Tick d);
    // Runs until pred() holds, checking every `step`, for at most `limit`; returns whether it held.
    bool run_until_holds(const std::function<bool()>& pred, Tick limit, Tick step = us(100));
    // Runs fn on the CPU and returns once it has finished; virtual time advances by what fn did. The
    // first call starts a job runner on the CPU. Stops the run if fn takes longer than `limit`.
    void run_job(std::function<void()> fn, Tick limit = 60 * kTicksPerSecond);

    // From the CPU: hands the baton back to the harness (at the deadline, or when a job is done).
    void yield_to_harness();

    // The CPU has spun with interrupts masked since the last register access (the fatal stop).
    bool masked_spin() const;
    // The CPU entered Default_Handler (an enabled interrupt with no handler of its own).
    void note_default_handler() { in_default_handler_ = true; }
    bool in_default_handler() const { return in_default_handler_; }

  private:
    friend class Machine;
    struct Baton;

    Machine& machine_;
    Baton* baton_;
    bool started_ = false;
    bool in_default_handler_ = false;
    // Spin detection (Machine::idle): the machine's access count at the last idle cycle (an idle
    // streak goes on while no access has come since), and whether interrupts were masked then.
    uint64_t idle_accesses_ = ~uint64_t{0};
    bool masked_idle_ = false;
    // run_job's runner.
    std::function<void()> job_;
    bool job_done_ = false;
    bool job_runner_ = false;
};

} // namespace sim
