#include "app/stop_signal.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>

namespace sim::app {

namespace {

volatile std::sig_atomic_t g_signal = 0;

constexpr int kTempSlots = 64;
struct TempSlot {
    std::atomic<int> state{0}; // 0 free, 1 being written, 2 holds a path
    char path[PATH_MAX];
};
TempSlot g_temps[kTempSlots];

extern "C" void on_stop_signal(int signal) {
    if (g_signal == 0) {
        g_signal = signal;
        return;
    }
    // The second signal: the files in progress go, then the default action ends the process.
    for (TempSlot& t : g_temps)
        if (t.state.load(std::memory_order_acquire) == 2) ::unlink(t.path);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int stop_signal() {
    return g_signal;
}

ExitStatus status_for_signal(int signal) {
    return signal == SIGTERM  ? ExitStatus::Terminated
           : signal == SIGHUP ? ExitStatus::HungUp
                              : ExitStatus::Interrupted;
}

const char* signal_name(int signal) {
    return signal == SIGTERM  ? "SIGTERM"
           : signal == SIGINT ? "SIGINT"
           : signal == SIGHUP ? "SIGHUP"
                              : "a signal";
}

int register_temp_file(const char* path) {
    if (std::strlen(path) >= PATH_MAX) return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        int free_slot = 0;
        if (g_temps[i].state.compare_exchange_strong(free_slot, 1, std::memory_order_acq_rel)) {
            std::strcpy(g_temps[i].path, path);
            g_temps[i].state.store(2, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void unregister_temp_file(int slot) {
    if (slot >= 0 && slot < kTempSlots) g_temps[slot].state.store(0, std::memory_order_release);
}

} // namespace sim::app
