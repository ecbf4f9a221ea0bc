#include "sim/firmware/host_cpu.h"

#include <type_traits>

#include "generator_settings.h"
#include "wave.h"

int firmware_main(void);

namespace sim {

static_assert(WAVE_SAMPLES == kWaveSamples);
static_assert(std::is_same_v<decltype(DualSine12bit), uint16_t[kWaveSamples]>);

HostCpu& host_cpu() {
    static HostCpu* cpu = new HostCpu(); // never destroyed: the CPU thread may outlive main
    return *cpu;
}

void HostCpu::power_on() {
    static bool booted = false;
    if (booted) fatal("the host firmware boots once per process (its globals are the process's)");
    booted = true;
    Machine& m = board_.machine();
    m.make_current();
    install_firmware_vectors(m);
    m.cpu().start([] { firmware_main(); });
}

bool HostCpu::fatal_stop() const {
    const HostCpuContext& c = board_.machine().cpu();
    return c.masked_spin() || c.in_default_handler();
}

// Each setting from the firmware's own variable of that name, which has the listed type.
std::optional<FirmwareSettings> HostCpu::settings() const {
    FirmwareSettings s;
#define SIGGEN_SETTING_READ(name, type)                                                                      \
    static_assert(std::is_same_v<std::remove_volatile_t<decltype(::name)>, type>,                            \
                  #name " has another type");                                                                \
    s.name = ::name;
    SIGGEN_FIRMWARE_SETTINGS(SIGGEN_SETTING_READ)
#undef SIGGEN_SETTING_READ
    return s;
}

std::optional<DacBuffer> HostCpu::dac_buffer() const {
    DacBuffer b;
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = DualSine12bit[i];
    return b;
}

} // namespace sim
