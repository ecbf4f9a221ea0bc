#include "sim/machine/cpu_context.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/machine/machine.h"

namespace sim {

__thread bool t_on_cpu = false;

struct HostCpuContext::Baton {
    std::mutex m;
    std::condition_variable cv;
    bool cpu_turn = false;
};

HostCpuContext::HostCpuContext(Machine& machine) : machine_(machine), baton_(new Baton()) {}

HostCpuContext::~HostCpuContext() {
    // A started CPU thread waits on the baton for a turn that never comes; it keeps the baton.
    if (!started_) delete baton_;
}

void HostCpuContext::start(std::function<void()> entry) {
    if (started_) fatal("the CPU of a machine is started once");
    started_ = true;
    std::thread([this, &b = *baton_, entry = std::move(entry)] {
        t_on_cpu = true;
        {
            std::unique_lock lk(b.m);
            b.cv.wait(lk, [&b] { return b.cpu_turn; });
        }
        machine_.bus().set_proxy_view(t_proxy); // (the harness waits meanwhile)
        entry();
        for (;;)
            machine_.idle(); // as on the chip: loop for ever once the entry returns
    }).detach();
}

bool HostCpuContext::masked_spin() const {
    return masked_idle_ && idle_accesses_ == machine_.accesses();
}

void HostCpuContext::yield_to_harness() {
    // Only the baton is touched while waiting: it outlives the context (see the destructor).
    Baton& b = *baton_;
    std::unique_lock lk(b.m);
    b.cpu_turn = false;
    b.cv.notify_all();
    b.cv.wait(lk, [&b] { return b.cpu_turn; });
}

void HostCpuContext::run_to(Tick t) {
    if (t_on_cpu) fatal("run_to called from the CPU context");
    if (!started_) fatal("run_to before the CPU was started");
    machine_.scheduler().set_deadline(t);
    if (machine_.now() < t) {
        std::unique_lock lk(baton_->m);
        baton_->cpu_turn = true;
        baton_->cv.notify_all();
        baton_->cv.wait(lk, [&] { return !baton_->cpu_turn; });
    }
    machine_.sync();
}

void HostCpuContext::run_for(Tick d) {
    run_to(machine_.now() + d);
}

bool HostCpuContext::run_until_holds(const std::function<bool()>& pred, Tick limit, Tick step) {
    const Tick end = machine_.now() + limit;
    while (!pred()) {
        if (machine_.now() >= end) return false;
        const Tick next = machine_.now() + step;
        run_to(next < end ? next : end);
    }
    return true;
}

void HostCpuContext::run_job(std::function<void()> fn, Tick limit) {
    if (!job_runner_) {
        job_runner_ = true;
        start([this] {
            for (;;) {
                if (job_) {
                    auto f = std::move(job_);
                    job_ = nullptr;
                    f();
                    job_done_ = true;
                    yield_to_harness();
                } else {
                    machine_.idle(); // between jobs the CPU spins while time passes
                }
            }
        });
    }
    job_ = std::move(fn);
    job_done_ = false;
    run_to(machine_.now() + limit);
    if (!job_done_) fatal("run_job: the code did not finish within its time limit");
}

} // namespace sim
