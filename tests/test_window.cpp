// The siggen-sim window on a virtual X display: keys pressed through the window's keyboard events reach
// the board, and the window shows the panel's glass pixel for pixel at twice its size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include "sim/app/window.h"
#include "support/panel_picture.h"
#include "support/png_file.h"
#include "support/program.h"

namespace {

using namespace support;
using nlohmann::json;

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// An Xvfb server on a display number it picks itself (-displayfd), stopped at the end of the test.
class VirtualDisplay {
  public:
    VirtualDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            execl(kXvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x900x24", "-nolisten", "tcp",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, 15000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    const std::string& name() const { return display_; } // empty if the server did not start

  private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(SimWindow, KeysThroughTheWindowReachTheBoardAndTheWindowShowsThePanel) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kXvfb << " is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";

    const fs::path dir = fresh_dir("window");
    const fs::path out = dir / "out";
    // In sanitizer builds: the display libraries SDL loads (D-Bus, X11) keep a few allocations until
    // the process ends, which the leak checker would report as the program's.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    // The key steps become keyboard events of the window (keys 1 and 2), handled like typing.
    const Result r =
        run_sim({"--window", "--out", out.string(), "--scale", "2", "--window-shot", "window.png", "--do",
                 "wait 1500ms; press MENU1; wait 600ms; press MENU2; wait 600ms;"
                 "snapshot state.json; screenshot glass.png"},
                dir,
                "env -u WAYLAND_DISPLAY DISPLAY=" + display.name() +
                    " SDL_VIDEODRIVER=x11 ASAN_OPTIONS=" + shell_quote(asan_options));
    ASSERT_EQ(r.status, 0) << r.err;

    const json state = json::parse(read_text(out / "state.json"));
    EXPECT_EQ(state["settings"]["mune_1"], 1);    // MENU1: the PWM screen
    EXPECT_EQ(state["settings"]["set_index"], 1); // MENU2: its duty field
    ASSERT_FALSE(state["panel"]["rows"].empty());
    EXPECT_EQ(state["panel"]["rows"][0]["text"], "PWM方波发生器");

    std::string error;
    const auto window_png = read_png(out / "window.png", &error);
    ASSERT_TRUE(window_png) << error;
    const auto glass_png = read_png(out / "glass.png", &error);
    ASSERT_TRUE(glass_png) << error;
    const Image &window = *window_png, &glass = *glass_png;
    ASSERT_EQ(window.width, sim::app::kWindowWidth);
    ASSERT_EQ(window.height, sim::app::kWindowHeight);
    ASSERT_EQ(glass.width, 480);
    ASSERT_EQ(glass.height, 480);
    // The panel region of the window is the glass at 2x, pixel for pixel.
    int differing = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 480; ++x)
            if (!std::equal(glass.at(x, y), glass.at(x, y) + 3,
                            window.at(sim::app::kWindowPanelX + x, sim::app::kWindowPanelY + y)))
                ++differing;
    EXPECT_EQ(differing, 0);
    // And it reads as the panel's text in the snapshot, highlighted field included.
    EXPECT_EQ(rows_of(glass_from(window, sim::app::kWindowPanelX, sim::app::kWindowPanelY, 2)),
              state["panel"]["rows"]);
}

} // namespace
