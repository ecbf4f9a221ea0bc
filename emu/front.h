// The steps of a scripted run (siggen-sim's step language) carried out on any CPU backend: keys,
// waits, screenshots, snapshots and scope pictures, with the snapshot document of siggen-sim.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/app/script.h"
#include "sim/cpu_backend.h"

namespace emu {

struct WriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The board now, read through `cpu`: time, settings, DAC buffer and measured outputs, panel text,
// violations, fatal stop. The same document as siggen-sim's snapshot.
nlohmann::ordered_json snapshot_json(const sim::CpuBackend& cpu);
std::string snapshot_text(const sim::CpuBackend& cpu);

class Front {
  public:
    Front(sim::CpuBackend& cpu, std::filesystem::path out_dir, int scale)
        : cpu_(cpu), out_(std::move(out_dir)), scale_(scale) {}
    // Carries out one step; throws WriteError when its file cannot be written.
    void run(const sim::app::Step& step);
    const std::vector<std::filesystem::path>& written() const { return written_; }

  private:
    std::filesystem::path output_path(const std::string& file) const;

    sim::CpuBackend& cpu_;
    std::filesystem::path out_;
    int scale_;
    std::vector<std::filesystem::path> written_;
};

} // namespace emu
