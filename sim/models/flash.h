// Model of the flash interface's access control: wait states and the prefetch buffer. Programming,
// erasing and option bytes are not modelled.
#pragma once
#include <cstdint>

#include "sim/machine/machine.h"

namespace sim {

class FlashInterface final : public Model {
  public:
    // Above this core clock the flash needs one wait state.
    static constexpr uint32_t kZeroWaitMaxHz = 24'000'000;

    FlashInterface(Machine& machine, const char* name, uint32_t base);

    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void on_clock_change() override;

    uint32_t latency() const { return latency_; }
    // The register as after a reset: no wait state, the prefetch buffer on.
    void reset() {
        latency_ = 0;
        prefetch_ = true;
    }

  private:
    void check_latency(uint32_t off) const;

    uint32_t latency_ = 0;
    bool prefetch_ = true; // ACR resets to 0x30: prefetch buffer enabled and on
};

} // namespace sim
