#include "app/snapshot.h"

#include <cmath>

#include "app/json.h"
#include "app/measure.h"
#include "app/outfile.h"
#include "sim/board/board.h"
#include "sim/firmware/glyphs.h"
#include "sim/models/png.h"

namespace sim::app {

namespace {

constexpr int kTextRows[] = {10, 50, 90, 130, 170};

} // namespace

nlohmann::ordered_json snapshot_json(const CpuBackend& cpu) {
    using nlohmann::ordered_json;
    const Board& board = cpu.board();
    const Tick t = cpu.now();
    const std::optional<FirmwareSettings> fw = cpu.settings();
    ordered_json j;
    // To the microsecond: the board stops up to an instruction (a few ticks) past a step's end.
    j["time_s"] = std::round(seconds(t) * 1e6) / 1e6;
    // An image without the firmware's settings (a bare test image) has none to show: null.
    ordered_json& st = j["settings"];
    if (fw) {
        for (const Setting& s : kSettings) {
            const double v = s.number(*fw);
            if (s.type == SettingType::F32)
                st[s.name] = v;
            else if (s.type == SettingType::I8)
                st[s.name] = static_cast<int>(v);
            else
                st[s.name] = static_cast<unsigned>(v);
        }
    }

    const OutputFigures f = measure_outputs(board, t);
    ordered_json& dds = j["dds"];
    // Nor a sample buffer: null; the measured outputs are the board's, whatever the image.
    if (const std::optional<DacBuffer> codes = cpu.dac_buffer()) {
        ordered_json buffer = ordered_json::array();
        for (const uint16_t c : *codes)
            buffer.push_back(c);
        dds["buffer"] = std::move(buffer);
    } else {
        dds["buffer"] = nullptr;
    }
    dds["sample_rate_hz"] = f.dds.sample_rate;
    dds["output_hz"] = f.dds.frequency;
    dds["code_min"] = f.dds.code_min;
    dds["code_max"] = f.dds.code_max;
    dds["vpp_volts"] = f.dds.volts_pp;
    dds["offset_volts"] = f.dds.volts_offset;
    ordered_json& pwm = j["pwm"];
    pwm["frequency_hz"] = f.pwm.frequency;
    // A duty needs a whole period; without one (just after a retime at a low frequency, or a constant
    // pin) it is null, as the window words it.
    if (const auto duty = f.pwm_duty())
        pwm["duty_percent"] = *duty;
    else
        pwm["duty_percent"] = nullptr;
    // Any other pin carrying a timer channel, measured the same way.
    for (const facts::Pin p : facts::kTimerPinSignals) {
        const facts::TimerPin* tp = board.pin_channel(p);
        if (!tp || facts::same(p, facts::kPwmPin)) continue;
        Tick from = 0;
        PwmProbe::Measurement m;
        measure_pin(board.pin_signal(p), t, from, m);
        ordered_json& pin = j["pins"][std::string("P") + p.port + std::to_string(p.pin)];
        pin["carries"] = std::string(tp->timer) + "_CH" + std::to_string(tp->channel);
        pin["frequency_hz"] = m.frequency;
        if (m.frequency > 0)
            pin["duty_percent"] = m.duty;
        else
            pin["duty_percent"] = nullptr;
    }
    // DAC channel 2 (PA5, no analog stage behind it) while it is enabled.
    if (board.dac.enabled(2)) {
        ordered_json& d2 = j["dac2"];
        d2["code"] = board.dac.output(2);
        d2["pin_volts"] = dac_pin_volts(board.dac.output(2));
        d2["conversions"] = board.dac.probe(2).count();
    }
    // USART1 once it has sent anything.
    if (board.usart1.frames_sent()) j["uart"]["bytes"] = board.usart1.frames_sent();

    ordered_json rows = ordered_json::array();
    const PanelReader reader = firmware_text(board.panel);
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
    j["panel"]["violations"] = board.panel.violations();
    j["fatal"] = cpu.fatal_stop();
    return j;
}

std::string snapshot_text(const CpuBackend& cpu) {
    const nlohmann::ordered_json j = snapshot_json(cpu);
    if (j.at("settings").is_null()) return dump_json(j, {}) + "\n"; // no floats to print exactly
    return dump_json(j, {"/settings/amplitude", "/settings/excursion"}) + "\n";
}

bool write_screenshot(const Board& board, const std::string& path, int scale, std::string* error) {
    const Panel::Glass& g = board.panel.glass();
    try {
        write_file_atomically(path, [&](const std::string& temp, std::string* why) {
            return write_png_rgb(temp, Panel::kGlassWidth, Panel::kGlassHeight, g.data(), scale, why);
        });
    } catch (const RunError& e) {
        if (error) *error = e.what();
        return false;
    }
    return true;
}

} // namespace sim::app
