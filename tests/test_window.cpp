// The siggen-sim window on a virtual X display: keys pressed through the window's keyboard events reach
// the board, taps shorter than the firmware's debounce are held for the minimum hold and register (also
// made while a debugger holds siggen-emu's core), the window shows the panel's glass pixel for pixel at
// twice its size, it fits the screen it opens on, a failed window screenshot is told in its status
// line, and closing it before the last step ends the run with whole files and status 4.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/window.h"
#include "emu/elf.h"
#include "support/panel_picture.h"
#include "support/png_file.h"
#include "support/program.h"
#include "support/rsp_client.h"

namespace {

using namespace support;
using nlohmann::json;

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// An Xvfb server on a display number it picks itself (-displayfd), stopped at the end of the test.
class VirtualDisplay {
  public:
    explicit VirtualDisplay(const char* screen = "1600x900x24") {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            execl(kXvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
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

// The environment for siggen-sim on `display`. In sanitizer builds: the display libraries SDL loads
// (D-Bus, X11) keep a few allocations until the process ends, which the leak checker would report as the
// program's.
std::vector<std::string> window_env(const VirtualDisplay& display) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    return {"-u", "WAYLAND_DISPLAY", "DISPLAY=" + display.name(), "SDL_VIDEODRIVER=x11",
            "ASAN_OPTIONS=" + asan_options};
}

// The pulses of a key in a VCD capture (the key's wire in board.keys, e.g. "R_PF1"), as [press, release)
// in ticks of 1/48 us from the capture's start; a pulse still open at the end has no release.
std::vector<std::pair<int64_t, int64_t>> key_pulses(const std::string& vcd, const std::string& wire) {
    std::istringstream in(vcd);
    std::string line, code;
    double unit_ticks = 0; // ticks per timescale unit
    std::vector<std::pair<int64_t, int64_t>> pulses;
    int64_t time = 0;
    while (std::getline(in, line)) {
        char name[64] = {}, id[16] = {};
        if (std::sscanf(line.c_str(), "$var wire 1 %15s %63s $end", id, name) == 2 && wire == name) code = id;
        if (line == "$timescale 10ns $end") unit_ticks = 0.48;
        if (line.size() > 1 && line[0] == '#') time = std::llround(std::stod(line.substr(1)) * unit_ticks);
        if (!code.empty() && line.size() > 1 && line.substr(1) == code) {
            if (line[0] == '1') pulses.emplace_back(time, -1);
            if (line[0] == '0' && !pulses.empty() && pulses.back().second < 0) pulses.back().second = time;
        }
    }
    EXPECT_GT(unit_ticks, 0) << "the capture has the 10ns timescale";
    return pulses;
}

constexpr int64_t kMinHoldTicks = 60 * 48'000; // the README's minimum hold in the window: 60 ms

// Key steps in the window are typed: a key pressed and released at once (down R; up R) stays down for
// the minimum hold, to the tick, and the firmware takes it as a click; so does a 10 ms press. Without
// the window the same steps are shorter than the firmware's debounce and are lost, as on the board.
TEST(SimWindow, ShortTapsAreHeldForTheMinimumHoldAndRegister) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kXvfb << " is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const std::string steps = "wait 1500ms; down R; up R; capture 300ms tap.vcd; wait 300ms; press R 10ms; "
                              "wait 600ms; snapshot s.json";
    for (const bool window : {true, false}) {
        SCOPED_TRACE(window ? "in the window" : "scripted");
        const fs::path dir = fresh_dir(window ? "window-taps" : "scripted-taps");
        const fs::path out = dir / "out";
        std::vector<std::string> args = {"--out", out.string(), "--do", steps};
        if (window) args.insert(args.begin(), "--window");
        const Result r = run_sim(args, dir, window ? window_env(display) : std::vector<std::string>{});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto pulses = key_pulses(read_text(out / "tap.vcd"), "R_PF1");
        const json state = json::parse(read_text(out / "s.json"));
        if (window) {
            ASSERT_EQ(pulses.size(), 1u);
            EXPECT_EQ(pulses[0], std::make_pair(int64_t{0}, kMinHoldTicks));
            EXPECT_EQ(state["settings"]["Wave_type"], 2); // two clicks of R on the first field
        } else {
            EXPECT_TRUE(pulses.empty());
            EXPECT_EQ(state["settings"]["Wave_type"], 0);
        }
    }
}

TEST(SimWindow, KeysThroughTheWindowReachTheBoardAndTheWindowShowsThePanel) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kXvfb << " is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";

    const fs::path dir = fresh_dir("window");
    const fs::path out = dir / "out";
    // The key steps become keyboard events of the window (keys 1 and 2), handled like typing.
    const Result r =
        run_sim({"--window", "--out", out.string(), "--scale", "2", "--window-shot", "window.png", "--do",
                 "wait 1500ms; press MENU1; wait 600ms; press MENU2; wait 600ms;"
                 "snapshot state.json; screenshot glass.png"},
                dir, window_env(display));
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

// X11 last: its macros (None, Status, Bool) would reach the code above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

// A client of the virtual display that acts as a user (or a window manager) on siggen-sim's window.
class XUser {
  public:
    // Windows come and go while the program sets itself up (a window may be gone between the query of
    // the tree and the look at its name): an X error on such a window is expected, not fatal, so the
    // handler ignores it instead of Xlib's default, which ends the process.
    explicit XUser(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XUser() {
        if (d_) XCloseDisplay(d_);
    }
    XUser(const XUser&) = delete;
    XUser& operator=(const XUser&) = delete;
    bool connected() const { return d_ != nullptr; }

    // The top-level window titled `title`, waiting up to 30 s for it to be mapped; 0 if none.
    ::Window find(const char* title) {
        for (int i = 0; i < 300; ++i) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            ::Window found = 0;
            if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) {
                for (unsigned k = 0; k < n && !found; ++k) {
                    char* name = nullptr;
                    XWindowAttributes a{};
                    if (XFetchName(d_, children[k], &name) && name && std::string(name) == title &&
                        XGetWindowAttributes(d_, children[k], &a) && a.map_state == IsViewable)
                        found = children[k];
                    if (name) XFree(name);
                }
                if (children) XFree(children);
            }
            if (found) return found;
            usleep(100'000);
        }
        return 0;
    }
    // A key pressed and released, as the keyboard sends it to the window.
    void type(::Window w, KeySym key) {
        for (const int type : {KeyPress, KeyRelease}) {
            XEvent e{};
            e.xkey.type = type;
            e.xkey.display = d_;
            e.xkey.window = w;
            e.xkey.root = DefaultRootWindow(d_);
            e.xkey.time = CurrentTime;
            e.xkey.same_screen = True;
            e.xkey.keycode = XKeysymToKeycode(d_, key);
            XSendEvent(d_, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
            XFlush(d_);
            usleep(50'000);
        }
    }
    // Key presses and releases sent at once (a tap faster than any frame of the window): `taps` of them.
    // Each event has a time of its own, 10 ms after the one before, as a keyboard's have: a release and
    // a press at the same time would be the keyboard's auto-repeat.
    void tap(::Window w, KeySym key, int taps) {
        for (int i = 0; i < taps; ++i)
            for (const int type : {KeyPress, KeyRelease}) {
                XEvent e{};
                e.xkey.type = type;
                e.xkey.display = d_;
                e.xkey.window = w;
                e.xkey.root = DefaultRootWindow(d_);
                e.xkey.time = event_time_ += 10;
                e.xkey.same_screen = True;
                e.xkey.keycode = XKeysymToKeycode(d_, key);
                XSendEvent(d_, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
            }
        XFlush(d_);
    }
    // Pixels of the window's rectangle (x, y, w, h) that `pick` accepts as (r, g, b); -1 if it cannot be
    // read.
    template <class Pick> int count_pixels(::Window win, int x, int y, int w, int h, Pick pick) {
        XImage* img =
            XGetImage(d_, win, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
        if (!img) return -1;
        int n = 0;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const unsigned long p = XGetPixel(img, i, j);
                n += pick((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff);
            }
        XDestroyImage(img);
        return n;
    }
    // The window manager's close request (the title bar's close button).
    void close(::Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &e);
        XFlush(d_);
    }

  private:
    Display* d_;
    Time event_time_ = 1000;
};

// A user's taps on the keyboard, each press and release sent together: a single tap is held for the
// minimum hold and registers; two taps at once are two presses with a release of the minimum hold
// between them (the firmware takes the second as the second half of a double press, which has no
// action). Every level lasts at least the minimum hold.
TEST(SimWindow, TapsOfTheKeyboardRegister) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kXvfb << " is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    XUser user(display.name());
    ASSERT_TRUE(user.connected());
    const fs::path dir = fresh_dir("window-keyboard-taps");
    const fs::path out = dir / "out";
    Program sim(with_env(window_env(display), {SIGGEN_SIM_BINARY, "--window", "--out", out.string(), "--do",
                                               "wait 1500ms; capture 4s taps.vcd; snapshot s.json"}),
                dir);
    const ::Window w = user.find("siggen-sim");
    ASSERT_NE(w, 0u) << "the window did not appear";
    const auto capturing = [&] {
        if (!fs::exists(out)) return false;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().filename().string().find("taps.vcd.tmp") != std::string::npos) return true;
        return false;
    };
    for (int i = 0; i < 300 && !capturing(); ++i)
        usleep(100'000);
    ASSERT_TRUE(capturing()) << "the capture has begun";
    // Virtual time runs no faster than the wall clock: both taps fall inside the 4 s capture.
    user.tap(w, XK_4, 1);
    usleep(1'000'000);
    user.tap(w, XK_4, 2);
    const Result r = sim.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pulses = key_pulses(read_text(out / "taps.vcd"), "R_PF1");
    ASSERT_EQ(pulses.size(), 3u);
    for (const auto& [press, release] : pulses)
        EXPECT_GE(release - press, kMinHoldTicks);
    EXPECT_GE(pulses[2].first - pulses[1].second, kMinHoldTicks) << "the release between two taps";
    const json state = json::parse(read_text(out / "s.json"));
    EXPECT_EQ(state["settings"]["Wave_type"], 2);
}

// siggen-emu under a debugger: taps made in the window while the core stands at a breakpoint reach the
// board once it runs, at the spacing they were made, each held for the minimum hold, and register.
TEST(SimWindow, TapsWhileTheDebuggerHoldsTheCoreComeWhenItRuns) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kXvfb << " is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    XUser user(display.name());
    ASSERT_TRUE(user.connected());
    const fs::path dir = fresh_dir("window-taps-halted");
    const fs::path out = dir / "out";
    const uint16_t port = free_port();
    Program emu(
        with_env(window_env(display), {SIGGEN_EMU_BINARY, "--gdb", std::to_string(port), "--window", "--out",
                                       out.string(), "--do", "capture 2500ms keys.vcd; snapshot s.json"}),
        dir, "emu");
    for (int i = 0;
         i < 600 && read_text(dir / "emu.stderr.txt").find("waiting for a debugger") == std::string::npos;
         ++i)
        usleep(50'000);
    const ::Window w = user.find("siggen-emu");
    ASSERT_NE(w, 0u) << "the window did not appear";
    Client gdb(port);
    ASSERT_GE(gdb.fd, 0);
    // Boot to the first pass of the main loop (the keys are registered), and stand there.
    const std::string show =
        gdb::hex_number(emu::ElfImage::load(SIGGEN_CHIP_ELF).require("Show_DDS_Screen").value & ~1u);
    ASSERT_EQ(gdb.ask("Z1," + show + ",2"), "OK");
    ASSERT_EQ(gdb.ask("c").substr(0, 3), "T05");
    ASSERT_EQ(gdb.ask("z1," + show + ",2"), "OK");
    user.tap(w, XK_4, 1);
    usleep(700'000);
    user.tap(w, XK_4, 1);
    usleep(300'000); // the window takes them before the core runs on
    EXPECT_EQ(gdb.ask("D"), "OK");
    const Result r = emu.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pulses = key_pulses(read_text(out / "keys.vcd"), "R_PF1");
    ASSERT_EQ(pulses.size(), 2u);
    // The chip's core stops on an instruction's end, a few ticks past the time an edge is due.
    for (const auto& [press, release] : pulses) {
        EXPECT_GE(release - press, kMinHoldTicks);
        EXPECT_LE(release - press, kMinHoldTicks + 48);
    }
    const double apart = static_cast<double>(pulses[1].first - pulses[0].first) / 48e6;
    EXPECT_GT(apart, 0.6) << "the spacing the taps were made at";
    EXPECT_LT(apart, 1.5);
    const json state = json::parse(read_text(out / "s.json"));
    EXPECT_EQ(state["settings"]["Wave_type"], 2);
}

TEST(SimWindow, OpensWithinTheScreen) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kXvfb << " is not installed";
    const struct {
        const char* screen;
        int width, height;
        bool full_size; // the whole picture fits
    } cases[] = {
        {"1280x720x24", 1280, 720, true},
        {"1024x600x24", 1024, 600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen);
        VirtualDisplay display(c.screen);
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
        const fs::path dir = fresh_dir(std::string("window-fit-") + c.screen);
        const fs::path out = dir / "out";
        const Result r =
            run_sim({"--window", "--out", out.string(), "--window-shot", "shot.png", "--do", "wait 800ms"},
                    dir, window_env(display));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string error;
        const auto shot = read_png(out / "shot.png", &error);
        ASSERT_TRUE(shot) << error;
        EXPECT_LE(shot->width, c.width);
        EXPECT_LE(shot->height, c.height);
        if (c.full_size) {
            EXPECT_EQ(shot->width, sim::app::kWindowWidth);
            EXPECT_EQ(shot->height, sim::app::kWindowHeight);
        } else {
            EXPECT_GE(shot->width, sim::app::kWindowWidth / 2);
            EXPECT_NEAR(static_cast<double>(shot->width) / shot->height,
                        static_cast<double>(sim::app::kWindowWidth) / sim::app::kWindowHeight, 0.01);
        }
    }
}

// F12 while the output directory cannot be written (for a moment a plain file stands in its place):
// the status line says so in the alert colour, stderr names the cause, and the steps go on to the end.
TEST(SimWindow, FailedWindowScreenshotIsShownAndTheSessionGoesOn) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kXvfb << " is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    XUser user(display.name());
    ASSERT_TRUE(user.connected());
    const fs::path dir = fresh_dir("window-save-fails");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    Program sim(
        with_env(window_env(display), {SIGGEN_SIM_BINARY, "--window", "--out", out.string(), "--window-shot",
                                       "shot.png", "--do", "wait 5s; snapshot after.json; wait 500ms"}),
        dir);
    const ::Window w = user.find("siggen-sim");
    ASSERT_NE(w, 0u) << "the window did not appear";
    fs::rename(out, dir / "away");
    std::ofstream(out) << "not a directory\n";
    // The directory comes back once the window shows the failure (within a frame or two, longer on a
    // loaded machine), so a save that comes late cannot succeed instead.
    const auto alert_pixels = [](unsigned long r, unsigned long g, unsigned long b) {
        return r > 200 && g < 140 && b < 140;
    };
    user.type(w, XK_F12);
    for (int i = 0;
         i < 200 && user.count_pixels(w, 512, 455, sim::app::kWindowWidth - 512, 25, alert_pixels) <= 50; ++i)
        usleep(100'000);
    fs::remove(out);
    fs::rename(dir / "away", out);
    const Result r = sim.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cannot save the window as window-1.png"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out / "window-1.png"));
    EXPECT_TRUE(fs::exists(out / "after.json")); // the steps went on
    std::string error;
    const auto shot = read_png(out / "shot.png", &error);
    ASSERT_TRUE(shot) << error;
    ASSERT_EQ(shot->width, sim::app::kWindowWidth);
    // The note line under the status line, right of the panel, holds text in the alert colour.
    int alert = 0;
    for (int y = 455; y < 480; ++y)
        for (int x = 512; x < sim::app::kWindowWidth; ++x) {
            const uint8_t* p = shot->at(x, y);
            alert += alert_pixels(p[0], p[1], p[2]);
        }
    EXPECT_GT(alert, 50) << "no message in the status line";
}

// Closing the window before the last step: the run stops, the capture in progress ends at a whole
// record at that time, the files are listed, a message says so, and the status is 4.
TEST(SimWindow, ClosedBeforeTheLastStepEndsWithWholeFilesAndStatusFour) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kXvfb << " is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    XUser user(display.name());
    ASSERT_TRUE(user.connected());
    const fs::path dir = fresh_dir("window-closed");
    const fs::path out = dir / "out";
    Program sim(with_env(window_env(display), {SIGGEN_SIM_BINARY, "--window", "--out", out.string(), "--do",
                                               "wait 1s; capture 60s long.csv; snapshot never.json"}),
                dir);
    const ::Window w = user.find("siggen-sim");
    ASSERT_NE(w, 0u) << "the window did not appear";
    for (int i = 0; i < 300 && !fs::exists(out / "long.csv"); ++i)
        usleep(100'000);
    usleep(1'000'000);
    user.close(w);
    const Result r = sim.wait();
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("the window was closed before the last step"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("wrote " + (out / "long.csv").string() + "\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(out / "never.json"));
    const std::string csv = read_text(out / "long.csv");
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv.back(), '\n');
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time_s,dac_code,socket_volts,pwm_level");
    std::size_t rows = 0;
    while (std::getline(in, line)) {
        double t = 0, v = 0;
        int code = 0, level = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%d,%lf,%d", &t, &code, &v, &level), 4) << line;
        ++rows;
    }
    EXPECT_GT(rows, 1000u);
}

} // namespace
