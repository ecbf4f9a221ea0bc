// Running the built siggen-sim program as a user would, and reading back what it wrote.
#pragma once
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/firmware/glyphs.h"

namespace sim_app {

namespace fs = std::filesystem;

struct Result {
    int status = -1; // exit status, or -1 if the program did not exit normally
    std::string out, err;
};

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (const char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// An empty directory of the test's own.
inline fs::path fresh_dir(const std::string& name) {
    const fs::path d = fs::temp_directory_path() / ("siggen-sim-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Runs siggen-sim with `args`; `env` is put before the command ("DISPLAY=:5").
inline Result run_sim(const std::vector<std::string>& args, const fs::path& work,
                      const std::string& env = "") {
    const fs::path out = work / "stdout.txt", err = work / "stderr.txt";
    std::string cmd = env;
    for (const std::string& word : {std::string(SIGGEN_SIM_BINARY)})
        cmd.append(" ").append(shell_quote(word));
    for (const std::string& a : args)
        cmd.append(" ").append(shell_quote(a));
    cmd.append(" >").append(shell_quote(out.string()));
    cmd.append(" 2>").append(shell_quote(err.string()));
    const int raw = std::system(cmd.c_str());
    Result r;
    if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
}

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const {
        return &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)) *
                    3];
    }
};

inline Image read_png(const fs::path& p) {
    Image img;
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&pi, p.string().c_str())) {
        ADD_FAILURE() << "cannot read " << p;
        return img;
    }
    pi.format = PNG_FORMAT_RGB;
    img.width = static_cast<int>(pi.width);
    img.height = static_cast<int>(pi.height);
    img.rgb.resize(PNG_IMAGE_SIZE(pi));
    if (!png_image_finish_read(&pi, nullptr, img.rgb.data(), 0, nullptr))
        ADD_FAILURE() << "cannot decode " << p;
    return img;
}

// The panel glass shown in `img` from (x, y), `scale` image pixels per glass pixel (the top-left one of
// each block is taken).
inline sim::Panel::Glass glass_from(const Image& img, int x, int y, int scale) {
    sim::Panel::Glass g{};
    for (int r = 0; r < 240; ++r)
        for (int c = 0; c < 240; ++c) {
            const uint8_t* p = img.at(x + c * scale, y + r * scale);
            std::copy(p, p + 3, &g[static_cast<std::size_t>(r * 240 + c) * 3]);
        }
    return g;
}

// The text rows of a glass, in the snapshot's form.
inline nlohmann::json rows_of(const sim::Panel::Glass& g) {
    nlohmann::json rows = nlohmann::json::array();
    const sim::PanelReader reader = sim::firmware_text(g);
    for (const int y : {10, 50, 90, 130, 170})
        for (const auto& run : reader.row(y))
            rows.push_back({{"x", run.x},
                            {"y", run.y},
                            {"text", run.text},
                            {"fg", sim::rgb565_hex(run.fg)},
                            {"bg", sim::rgb565_hex(run.bg)}});
    return rows;
}

} // namespace sim_app
