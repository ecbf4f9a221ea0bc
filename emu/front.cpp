#include "emu/front.h"

#include <fstream>

#include "sim/app/json.h"
#include "sim/app/runner.h"
#include "sim/app/scope.h"
#include "sim/panel_reader.h"

namespace emu {

namespace {
constexpr int kTextRows[] = {10, 50, 90, 130, 170};
} // namespace

nlohmann::ordered_json snapshot_json(const sim::CpuBackend& cpu) {
    using nlohmann::ordered_json;
    using namespace sim;
    const Tick t = board().now();
    const FirmwareSettings s = cpu.settings();
    ordered_json j;
    j["time_s"] = seconds(t);
    ordered_json& st = j["settings"];
    st["mune_1"] = static_cast<unsigned>(s.mune_1);
    st["set_index"] = static_cast<unsigned>(s.set_index);
    st["Wave_type"] = static_cast<int>(s.Wave_type);
    st["frequency1"] = s.frequency1;
    st["frequency2"] = s.frequency2;
    st["amplitude"] = static_cast<double>(s.amplitude);
    st["excursion"] = static_cast<double>(s.excursion);
    st["duty"] = static_cast<unsigned>(s.duty);

    const app::OutputFigures f = app::measure_outputs(t);
    ordered_json& dds = j["dds"];
    ordered_json buffer = ordered_json::array();
    for (const uint16_t c : cpu.dac_buffer())
        buffer.push_back(c);
    dds["buffer"] = std::move(buffer);
    dds["sample_rate_hz"] = f.dds.sample_rate;
    dds["output_hz"] = f.dds.frequency;
    dds["code_min"] = f.dds.code_min;
    dds["code_max"] = f.dds.code_max;
    dds["vpp_volts"] = f.dds.volts_pp;
    dds["offset_volts"] = f.dds.volts_offset;
    ordered_json& pwm = j["pwm"];
    pwm["frequency_hz"] = f.pwm.frequency;
    pwm["duty_percent"] = f.pwm.duty;

    ordered_json rows = ordered_json::array();
    const PanelReader reader(chip().panel);
    for (const int y : kTextRows)
        for (const TextRun& run : reader.row(y)) {
            ordered_json r;
            r["x"] = run.x;
            r["y"] = run.y;
            r["text"] = run.text;
            r["fg"] = rgb565_hex(run.fg);
            r["bg"] = rgb565_hex(run.bg);
            rows.push_back(std::move(r));
        }
    j["panel"]["rows"] = std::move(rows);
    j["panel"]["violations"] = chip().panel.violations();
    j["fatal"] = cpu.fatal_stop();
    return j;
}

std::string snapshot_text(const sim::CpuBackend& cpu) {
    return sim::app::dump_json(snapshot_json(cpu), {"/settings/amplitude", "/settings/excursion"}) + "\n";
}

std::filesystem::path Front::output_path(const std::string& file) const {
    const std::filesystem::path p = out_ / file;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) throw WriteError("cannot create " + p.parent_path().string() + ": " + ec.message());
    return p;
}

void Front::run(const sim::app::Step& step) {
    using Kind = sim::app::Step::Kind;
    switch (step.kind) {
    case Kind::Wait:
        cpu_.run_for(step.duration);
        break;
    case Kind::Press:
        cpu_.press(step.key, step.duration);
        break;
    case Kind::Down:
        sim::key_down(step.key);
        break;
    case Kind::Up:
        sim::key_up(step.key);
        break;
    case Kind::Screenshot: {
        const auto path = output_path(step.file);
        std::string error;
        if (!sim::app::write_screenshot(path.string(), scale_, &error)) throw WriteError(error);
        written_.push_back(path);
        break;
    }
    case Kind::Snapshot: {
        const auto path = output_path(step.file);
        std::ofstream out(path, std::ios::binary);
        out << snapshot_text(cpu_);
        out.close();
        if (!out) throw WriteError("cannot write " + path.string());
        written_.push_back(path);
        break;
    }
    case Kind::Capture: {
        // The probes keep the history: the picture is drawn from it once the time has passed.
        const auto path = output_path(step.file);
        const sim::Tick t0 = sim::board().now();
        cpu_.run_for(step.duration);
        sim::app::ScopeData d = sim::app::scope_from_history(t0, sim::board().now());
        d.title = path.filename().string();
        std::string error;
        if (!sim::app::render_scope_png(path.string(), d, &error)) throw WriteError(error);
        written_.push_back(path);
        break;
    }
    }
}

} // namespace emu
