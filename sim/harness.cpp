#include "sim/harness.h"

namespace sim {

namespace {
std::function<void()> g_job;
bool g_job_done = false;
bool g_job_runner = false;
} // namespace

void start_cpu(std::function<void()> entry) {
    board().start(std::move(entry));
}

void run_on_cpu(std::function<void()> fn, Tick limit) {
    Board& b = board();
    if (!g_job_runner) {
        g_job_runner = true;
        b.start([] {
            for (;;) {
                if (g_job) {
                    auto f = std::move(g_job);
                    g_job = nullptr;
                    f();
                    g_job_done = true;
                    board().cpu_yield();
                } else {
                    board().idle(); // between jobs the CPU spins while time passes
                }
            }
        });
    }
    g_job = std::move(fn);
    g_job_done = false;
    b.run_until(b.now() + limit);
    if (!g_job_done) fatal("run_on_cpu: the code did not finish within its time limit");
}

bool run_until(const std::function<bool()>& pred, Tick limit, Tick step) {
    const Tick end = board().now() + limit;
    while (!pred()) {
        if (board().now() >= end) return false;
        Tick next = board().now() + step;
        board().run_until(next < end ? next : end);
    }
    return true;
}

} // namespace sim
