#include "app/embed/siggen.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/csv.h"
#include "app/json.h"
#include "app/measure.h"
#include "app/outfile.h"
#include "app/script.h"
#include "app/snapshot.h"
#include "app/step_runner.h"
#include "app/vcd.h"
#include "emu/chip_cpu.h"
#include "emu/chip_image.h"
#include "emu/elf.h"
#include "sim/machine/cpu_context.h"
#include "sim/machine/model.h"

namespace fs = std::filesystem;
using sim::Tick;

namespace {

// A call out of order or out of range.
struct Misuse : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A directory of its own below the system's temporary one, removed with this object.
class TempDir {
  public:
    explicit TempDir(const char* prefix) {
        std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary directory in " +
                                     fs::temp_directory_path().string());
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The image on our core, checked by the chip-image layer (the image's name in its messages).
std::unique_ptr<emu::ChipCpu> load_image(const uint8_t* elf, std::size_t size, const std::string& name) {
    if (size > emu::ElfImage::kMaxFileBytes) // (as the loader words it for a file)
        throw std::runtime_error(name + ": larger than the limit of " +
                                 std::to_string(emu::ElfImage::kMaxFileBytes >> 10) +
                                 " KiB for a chip image (the chip has 128 KB of flash)");
    emu::ChipImage image(emu::ElfImage::parse(std::vector<uint8_t>(elf, elf + size), name), name);
    return emu::make_chip_cpu(emu::kCoreNames[0], std::move(image));
}

} // namespace

struct siggen_board {
    std::unique_ptr<emu::ChipCpu> cpu;
    int status = SIGGEN_OK;
    std::string message;
    bool powered = false;
    int final_status = SIGGEN_OK; // BAD_IMAGE or STOPPED: every later call gives it

    std::unique_ptr<TempDir> own_dir;
    fs::path out_dir;
    std::vector<std::string> written; // below out_dir
    Tick steps_end = 0;               // where the last steps ended on their clock

    std::vector<uint8_t> rgba;
    std::string text; // the last string handed out
    std::vector<uint8_t> file;

    uint64_t next_dac = 0; // the DAC probe's number of the next conversion to take
    Tick pwm_from = 0;     // where the next take's edges start
    std::vector<double> dac_ticks;
    std::vector<uint16_t> dac_codes;
    std::vector<float> dac_volts;
    uint64_t dac_dropped = 0;
    std::vector<double> pwm_ticks;
    std::vector<uint8_t> pwm_levels;
    uint64_t pwm_dropped = 0;
    bool pwm_before = false;

    sim::Board& board() { return cpu->board(); }
};

namespace {

// Runs `f` on the board: a stop of the simulator, a file that cannot be written or a misuse becomes
// the board's status and message, never the end of the process.
template <class F> int guarded(siggen_board* b, F&& f) {
    if (!b) return SIGGEN_MISUSE;
    b->message.clear();
    b->status = SIGGEN_OK;
    if (b->final_status != SIGGEN_OK) {
        b->status = b->final_status;
        b->message = b->final_status == SIGGEN_BAD_IMAGE
                         ? "this board has no image that runs (siggen_create said why): create another"
                         : "the simulator stopped this board's run: create another";
        return b->status;
    }
    const bool threw = sim::set_fatal_throws(true);
    try {
        f();
    } catch (const sim::FatalError& e) {
        // The run stopped inside the core, which is left as it was: nothing runs on this board again.
        sim::t_on_cpu = false;
        b->status = b->final_status = SIGGEN_STOPPED;
        b->message = e.what();
    } catch (const sim::app::ScriptError& e) {
        b->status = SIGGEN_BAD_STEPS;
        b->message = e.message;
    } catch (const sim::app::RunError& e) {
        b->status = SIGGEN_WRITE_FAILED;
        b->message = e.what();
    } catch (const Misuse& e) {
        b->status = SIGGEN_MISUSE;
        b->message = e.what();
    } catch (const std::exception& e) {
        sim::t_on_cpu = false;
        b->status = b->final_status = SIGGEN_STOPPED;
        b->message = e.what();
    }
    sim::set_fatal_throws(threw);
    return b->status;
}

void need_power(const siggen_board* b, const char* call) {
    if (!b->powered) throw Misuse(std::string(call) + ": the board is not powered on (siggen_power_on)");
}

Tick to_tick(double t, const char* call) {
    if (!(t >= 0) || t >= 18446744073709551615.0) throw Misuse(std::string(call) + ": not a time in ticks");
    return static_cast<Tick>(t);
}

const char* hand_out(siggen_board* b, std::string s) {
    b->text = std::move(s);
    return b->text.c_str();
}

} // namespace

extern "C" {

siggen_board* siggen_create(const uint8_t* elf, size_t size, const char* name, const char* out_dir) {
    // The steps' captures are siggen-emu's, byte for byte: its name is their writer's.
    sim::app::set_vcd_program("siggen-emu");
    auto b = std::make_unique<siggen_board>();
    const std::string image_name = name && *name ? name : "image.elf";
    guarded(b.get(), [&] {
        if (out_dir && *out_dir) {
            b->out_dir = out_dir;
            std::error_code ec;
            fs::create_directories(b->out_dir, ec);
            if (ec || !fs::is_directory(b->out_dir))
                throw Misuse(std::string("siggen_create: cannot create the directory ") + out_dir +
                             (ec ? ": " + ec.message() : ""));
        } else {
            b->own_dir = std::make_unique<TempDir>("siggen-out");
            b->out_dir = b->own_dir->path();
        }
        if (!elf && size) throw Misuse("siggen_create: no bytes for the image");
        try {
            b->cpu = load_image(elf, size, image_name);
        } catch (const std::runtime_error& e) {
            b->status = b->final_status = SIGGEN_BAD_IMAGE;
            b->message = e.what();
        }
    });
    if (b->status == SIGGEN_MISUSE) b->final_status = SIGGEN_BAD_IMAGE; // no board to run
    return b.release();
}

void siggen_destroy(siggen_board* b) {
    delete b;
}

int siggen_status(const siggen_board* b) {
    return b ? b->status : SIGGEN_MISUSE;
}

const char* siggen_message(const siggen_board* b) {
    return b ? b->message.c_str() : "no board";
}

double siggen_ticks_per_second(void) {
    return static_cast<double>(sim::kTicksPerSecond);
}

const char* siggen_key_name(int key) {
    if (key < 0 || key >= static_cast<int>(std::size(sim::kAllKeys))) return nullptr;
    return sim::app::key_name(sim::kAllKeys[key]).data();
}

int siggen_power_on(siggen_board* b) {
    return guarded(b, [&] {
        if (b->powered) throw Misuse("siggen_power_on: the board is powered on once");
        b->cpu->power_on();
        b->powered = true;
        b->next_dac = b->board().dac_probe().count();
        b->pwm_from = b->cpu->now();
    });
}

int siggen_run_to(siggen_board* b, double tick) {
    return guarded(b, [&] {
        need_power(b, "siggen_run_to");
        const Tick t = to_tick(tick, "siggen_run_to");
        if (t > b->cpu->now()) b->cpu->run_to(t);
    });
}

int siggen_run_for(siggen_board* b, double ticks) {
    return guarded(b, [&] {
        need_power(b, "siggen_run_for");
        b->cpu->run_for(to_tick(ticks, "siggen_run_for"));
    });
}

double siggen_now(const siggen_board* b) {
    return b && b->cpu ? static_cast<double>(b->cpu->now()) : 0.0;
}

int siggen_key(siggen_board* b, int key, int down) {
    return guarded(b, [&] {
        const char* name = siggen_key_name(key);
        if (!name) throw Misuse("siggen_key: no key " + std::to_string(key) + " (0 to 4)");
        b->cpu->user_key(sim::kAllKeys[key], down != 0);
    });
}

int siggen_fatal_stop(const siggen_board* b) {
    return b && b->cpu && b->powered && b->cpu->fatal_stop() ? 1 : 0;
}

double siggen_instructions(const siggen_board* b) {
    return b && b->cpu ? static_cast<double>(b->cpu->counters().instructions) : 0.0;
}

const uint8_t* siggen_glass_rgba(siggen_board* b) {
    const uint8_t* out = nullptr;
    guarded(b, [&] {
        const sim::Panel::Glass& g = b->board().panel.glass();
        b->rgba.resize(g.size() / 3 * 4);
        for (std::size_t i = 0, o = 0; i < g.size(); i += 3, o += 4) {
            b->rgba[o] = g[i];
            b->rgba[o + 1] = g[i + 1];
            b->rgba[o + 2] = g[i + 2];
            b->rgba[o + 3] = 255;
        }
        out = b->rgba.data();
    });
    return out;
}

int siggen_glass_width(void) {
    return sim::Panel::kGlassWidth;
}

int siggen_glass_height(void) {
    return sim::Panel::kGlassHeight;
}

size_t siggen_take_samples(siggen_board* b, size_t max_dac, size_t max_edges) {
    guarded(b, [&] {
        need_power(b, "siggen_take_samples");
        const sim::DacProbe& dac = b->board().dac_probe();
        const uint64_t count = dac.count();
        const uint64_t first = std::min(b->next_dac, count); // (the probe may have been cleared)
        uint64_t from = std::max(first, count > dac.capacity() ? count - dac.capacity() : 0);
        from = std::max<uint64_t>(from, count > max_dac ? count - max_dac : 0);
        const auto n = static_cast<std::size_t>(count - from);
        std::vector<Tick> ticks(n);
        b->dac_codes.resize(n);
        dac.copy(from, count, ticks.data(), b->dac_codes.data());
        b->dac_ticks.resize(n);
        b->dac_volts.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            b->dac_ticks[i] = static_cast<double>(ticks[i]);
            b->dac_volts[i] = static_cast<float>(sim::socket_volts(b->dac_codes[i]));
        }
        b->dac_dropped = from - first;
        b->next_dac = count;

        const sim::PwmProbe& pwm = b->board().pwm_probe();
        const Tick now = b->cpu->now();
        const std::vector<sim::PwmProbe::Edge> edges = pwm.edges(b->pwm_from, now);
        const std::size_t skip = edges.size() > max_edges ? edges.size() - max_edges : 0;
        b->pwm_before = skip ? edges[skip - 1].level : b->pwm_from > 0 && pwm.level(b->pwm_from - 1);
        b->pwm_ticks.clear();
        b->pwm_levels.clear();
        for (std::size_t i = skip; i < edges.size(); ++i) {
            b->pwm_ticks.push_back(static_cast<double>(edges[i].t));
            b->pwm_levels.push_back(edges[i].level ? 1 : 0);
        }
        b->pwm_dropped = skip;
        b->pwm_from = now;
    });
    return b ? b->dac_ticks.size() : 0;
}

size_t siggen_dac_count(const siggen_board* b) {
    return b ? b->dac_ticks.size() : 0;
}

const double* siggen_dac_ticks(const siggen_board* b) {
    return b ? b->dac_ticks.data() : nullptr;
}

const uint16_t* siggen_dac_codes(const siggen_board* b) {
    return b ? b->dac_codes.data() : nullptr;
}

const float* siggen_dac_volts(const siggen_board* b) {
    return b ? b->dac_volts.data() : nullptr;
}

double siggen_dac_dropped(const siggen_board* b) {
    return b ? static_cast<double>(b->dac_dropped) : 0.0;
}

size_t siggen_pwm_count(const siggen_board* b) {
    return b ? b->pwm_ticks.size() : 0;
}

const double* siggen_pwm_ticks(const siggen_board* b) {
    return b ? b->pwm_ticks.data() : nullptr;
}

const uint8_t* siggen_pwm_levels(const siggen_board* b) {
    return b ? b->pwm_levels.data() : nullptr;
}

double siggen_pwm_dropped(const siggen_board* b) {
    return b ? static_cast<double>(b->pwm_dropped) : 0.0;
}

int siggen_pwm_level_before(const siggen_board* b) {
    return b && b->pwm_before ? 1 : 0;
}

const char* siggen_outputs_json(siggen_board* b) {
    const char* out = "";
    guarded(b, [&] {
        need_power(b, "siggen_outputs_json");
        // The snapshot's figures without its panel text and sample buffer.
        nlohmann::ordered_json j = sim::app::snapshot_json(*b->cpu);
        j.erase("panel");
        j["dds"].erase("buffer");
        const bool floats = !j["settings"].is_null();
        out = hand_out(b, sim::app::dump_json(
                              j,
                              floats ? std::vector<std::string>{"/settings/amplitude", "/settings/excursion"}
                                     : std::vector<std::string>{},
                              -1));
    });
    return out;
}

const char* siggen_snapshot_json(siggen_board* b) {
    const char* out = "";
    guarded(b, [&] {
        need_power(b, "siggen_snapshot_json");
        out = hand_out(b, sim::app::snapshot_text(*b->cpu));
    });
    return out;
}

const char* siggen_scope_csv(siggen_board* b, double t0, double t1) {
    const char* out = "";
    guarded(b, [&] {
        need_power(b, "siggen_scope_csv");
        const Tick from = to_tick(t0, "siggen_scope_csv"), to = to_tick(t1, "siggen_scope_csv");
        std::string text;
        sim::app::CsvWriter w(text);
        w.header();
        const sim::PwmProbe& pwm = b->board().pwm_probe();
        for (const sim::DacProbe::Sample& s : b->board().dac_probe().samples(from, to))
            w.row(s.t, s.code, pwm.level(s.t));
        out = hand_out(b, std::move(text));
    });
    return out;
}

int siggen_run_steps(siggen_board* b, const char* text, int semicolons) {
    return guarded(b, [&] {
        need_power(b, "siggen_run_steps");
        using namespace sim::app;
        const std::vector<Step> steps = parse_steps(text ? text : "", semicolons != 0);
#if !SIGGEN_PNG
        for (const Step& s : steps) {
            const bool png = s.kind == Step::Kind::Screenshot ||
                             (s.kind == Step::Kind::Capture && capture_format(s.file) == CaptureFormat::Png);
            if (png)
                throw ScriptError(s.line, semicolons != 0,
                                  s.file + ": this build writes no PNG files (the page saves its pictures "
                                           "itself)");
        }
#endif
        StepRunnerOptions o;
        o.out_dir = b->out_dir;
        StepRunner runner(o, *b->cpu);
        const auto list = [&] {
            for (const fs::path& p : runner.written())
                b->written.push_back(p.lexically_relative(b->out_dir).generic_string());
        };
        try {
            for (const Step& s : steps)
                runner.run(s);
        } catch (const RunError&) {
            list();
            b->steps_end = b->cpu->now();
            throw;
        }
        list();
        b->steps_end = steps.empty() ? b->cpu->now() : runner.step_end();
    });
}

double siggen_steps_end(const siggen_board* b) {
    return b ? static_cast<double>(b->steps_end) : 0.0;
}

const char* siggen_written_json(siggen_board* b) {
    if (!b) return "[]";
    return hand_out(b, nlohmann::json(b->written).dump());
}

const uint8_t* siggen_file(siggen_board* b, const char* name) {
    if (!b || !name) return nullptr;
    b->file.clear();
    if (std::find(b->written.begin(), b->written.end(), name) == b->written.end()) return nullptr;
    FILE* in = std::fopen((b->out_dir / name).c_str(), "rb");
    if (!in) return nullptr;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
        b->file.insert(b->file.end(), chunk, chunk + n);
    std::fclose(in);
    b->file.reserve(1); // (a file of no bytes still has an address to return)
    return b->file.data();
}

size_t siggen_file_size(const siggen_board* b) {
    return b ? b->file.size() : 0;
}

} // extern "C"
