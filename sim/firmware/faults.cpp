#include "sim/firmware/faults.h"

#include <map>
#include <vector>

#include "stm32f0xx_hal_def.h"

namespace sim {

namespace {

struct Pending {
    std::string call;
    int remaining; // calls until the failing one, that one included
};

// Set from the harness and read on the CPU context; the two never run at the same time.
struct Faults {
    std::vector<Pending> pending;
    std::map<std::string, uint64_t, std::less<>> calls;
    uint64_t injected = 0;
    std::string last_point, last_injected;
};

Faults& faults() {
    static Faults f;
    return f;
}

} // namespace

void fail_next(const char* call, int nth) {
    faults().pending.push_back({call, nth < 1 ? 1 : nth});
}

void clear_faults() {
    faults().pending.clear();
}

uint64_t fault_point_calls(const char* call) {
    const auto it = faults().calls.find(call);
    return it == faults().calls.end() ? 0 : it->second;
}

uint64_t faults_injected() {
    return faults().injected;
}
std::string last_fault_point() {
    return faults().last_point;
}
std::string last_injected_fault() {
    return faults().last_injected;
}

} // namespace sim

bool sim_hal_fault(const char* call) {
    sim::Faults& f = sim::faults();
    ++f.calls[call];
    f.last_point = call;
    bool fail = false;
    for (auto it = f.pending.begin(); it != f.pending.end();) {
        if (it->call == call && --it->remaining == 0) {
            fail = true;
            it = f.pending.erase(it);
        } else {
            ++it;
        }
    }
    if (fail) {
        ++f.injected;
        f.last_injected = call;
    }
    return fail;
}
