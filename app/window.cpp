#include "app/window.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string_view>

#include "app/measure.h"
#include "app/raster.h"
#include "app/scope.h"
#include "app/step_runner.h"
#include "app/stop_signal.h"
#include "sim/board/board.h"
#include "sim/models/png.h"

namespace sim::app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFontRegular = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kFontBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Layout of the window's picture.
constexpr int kPanelSize = 240 * kWindowPanelScale;
constexpr int kButtonsY = kWindowPanelY + kPanelSize + 16;
constexpr int kButtonW = 88, kButtonH = 64, kButtonGap = 10;
constexpr int kScopeX = kWindowPanelX + kPanelSize + 16, kScopeY = 16;
constexpr int kScopeW = 720, kScopeH = 405; // the live scope: a smaller picture than a capture's
constexpr int kStatusY = kScopeY + kScopeH + 28;
static_assert(5 * kButtonW + 4 * kButtonGap == kPanelSize);
static_assert(kScopeX + kScopeW + 16 == kWindowWidth);
static_assert(kButtonsY + kButtonH + 64 == kWindowHeight);

constexpr Tick kMaxLag = ms(200); // a slower simulation drops time rather than racing to catch up
constexpr double kFrameSeconds = 1.0 / 60;
constexpr double kScopeRefreshSeconds = 0.25;

constexpr Rgb kBackground{27, 31, 39};
constexpr Rgb kBezel{8, 9, 12};
constexpr Rgb kButton{48, 55, 68};
constexpr Rgb kButtonEdge{86, 96, 114};
constexpr Rgb kButtonDown{222, 170, 48};
constexpr Rgb kText{220, 224, 230};
constexpr Rgb kDimText{150, 158, 170};
constexpr Rgb kDarkText{20, 20, 20};
constexpr Rgb kAlert{255, 90, 80};

// The five keys in the order of their buttons, with the keyboard keys that hold them.
struct KeyButton {
    Key key;
    const char* name;
    const char* role;
    const char* keys_text;
    SDL_Keycode codes[3];
};
constexpr KeyButton kButtons[5] = {
    {Key::MENU1, facts::key(Key::MENU1).name, "screen", "1 / M", {SDLK_1, SDLK_m, SDLK_KP_1}},
    {Key::MENU2, facts::key(Key::MENU2).name, "field", "2 / N", {SDLK_2, SDLK_n, SDLK_KP_2}},
    {Key::L, facts::key(Key::L).name, "decrease", "3 / \u2190 \u2193", {SDLK_3, SDLK_LEFT, SDLK_DOWN}},
    {Key::R, facts::key(Key::R).name, "increase", "4 / \u2192 \u2191", {SDLK_4, SDLK_RIGHT, SDLK_UP}},
    {Key::EN, facts::key(Key::EN).name, "no function", "5 / E", {SDLK_5, SDLK_e, SDLK_KP_5}},
};
constexpr SDL_Scancode kStepScancodes[5] = {SDL_SCANCODE_1, SDL_SCANCODE_2, SDL_SCANCODE_3, SDL_SCANCODE_4,
                                            SDL_SCANCODE_5};

int button_of(Key k) {
    for (int i = 0; i < 5; ++i)
        if (kButtons[i].key == k) return i;
    return 0;
}

int button_x(int i) {
    return kWindowPanelX + i * (kButtonW + kButtonGap);
}

// The smallest 1-2-5 step at or above x.
double step_125(double x) {
    double decade = std::pow(10.0, std::floor(std::log10(x)));
    for (;;) {
        for (const double m : {1.0, 2.0, 5.0})
            if (m * decade >= x * (1 - 1e-9)) return m * decade;
        decade *= 10;
    }
}

Tick to_ticks(double s) {
    return static_cast<Tick>(std::llround(s * static_cast<double>(kTicksPerSecond)));
}

// The scope's window ending near `end`: about 2.5 periods of the output of the screen shown, started on a
// rising edge (the DAC's socket voltage through the middle of its range, or PB10) when there is one.
std::pair<Tick, Tick> scope_window(const Board& board, Tick end, const OutputFigures& f, bool pwm_shown) {
    const bool pwm_screen = pwm_shown && f.pwm.frequency > 0;
    const double hz = pwm_screen ? f.pwm.frequency : f.dds.frequency;
    const double period_s = hz > 0 ? 1.0 / hz : 1e-3;
    const Tick span = std::max<Tick>(to_ticks(10 * step_125(period_s * 2.5 / 10)), 10);
    const Tick period = std::max<Tick>(to_ticks(period_s), 1);
    if (end < span) return {0, span};
    Tick t0 = end - span;
    if (hz > 0 && end >= span + period) {
        const Tick from = end - span - period, to = end - span + 1;
        if (pwm_screen) {
            const auto edges = board.pwm_probe().edges(from, to);
            for (auto it = edges.rbegin(); it != edges.rend(); ++it)
                if (it->level) {
                    t0 = it->t;
                    break;
                }
        } else {
            const auto s = board.dac_probe().samples(from, to);
            const double mid = (f.dds.code_min + f.dds.code_max) / 2.0;
            for (std::size_t i = s.size(); i-- > 1;)
                if (s[i - 1].code > mid && s[i].code <= mid) { // codes fall as the socket voltage rises
                    t0 = s[i].t;
                    break;
                }
        }
    }
    return {t0, t0 + span};
}

class Window {
  public:
    Window(const WindowOptions& o, CpuBackend& cpu)
        : options_(o), program_(o.program.c_str()),
          runner_({.out_dir = o.out_dir,
                   .scale = o.scale,
                   .drive_key = [this](Key k, bool down) { push_key(k, down); },
                   .stop_requested = [this] { return quit_ || stop_signal() != 0; },
                   .vcd_timescale = o.vcd_timescale,
                   .on_written = o.on_written,
                   .uart_file = o.uart_file,
                   .uart_stderr = o.uart_stderr},
                  cpu) {}
    ~Window() {
        if (texture_) SDL_DestroyTexture(texture_);
        if (renderer_) SDL_DestroyRenderer(renderer_);
        if (window_) SDL_DestroyWindow(window_);
        SDL_Quit();
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Opens the window; false with a message when there is no display.
    bool open(std::string& why) {
        // A display is an X or Wayland session, or whatever SDL_VIDEODRIVER names (kmsdrm on a console,
        // offscreen for a window without a screen). SDL's own fallback to offscreen is not a display.
        const auto set = [](const char* name) {
            const char* v = std::getenv(name);
            return v && *v;
        };
        const bool chosen = set("SDL_VIDEODRIVER");
        if (!chosen && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
            why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
            return false;
        }
        // SIGINT and SIGTERM stay the front end's: they stop the run and its captures cleanly.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            why = SDL_GetError();
            return false;
        }
        const std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
        if (!chosen && (driver == "offscreen" || driver == "dummy")) {
            why = "SDL found no display to use";
            return false;
        }
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
        // The whole picture when the screen has room for it, else as large as the screen's usable area
        // (less room for the window's frame) allows.
        int w = kWindowWidth, h = kWindowHeight;
        SDL_Rect usable{};
        if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
            const double fit =
                std::min({1.0, (usable.w - 16.0) / kWindowWidth, (usable.h - 40.0) / kWindowHeight});
            const double s = std::max(fit, 0.5);
            w = static_cast<int>(std::lround(kWindowWidth * s));
            h = static_cast<int>(std::lround(kWindowHeight * s));
        }
        // Hidden until the renderer exists: an OpenGL renderer makes SDL replace the window with a new
        // one, and a key sent to the first window (by a user's script, say) would be lost with it.
        window_ = SDL_CreateWindow(program_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                                   SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
        if (!window_) {
            why = SDL_GetError();
            return false;
        }
        SDL_SetWindowMinimumSize(window_, kWindowWidth / 2, kWindowHeight / 2);
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
        if (!renderer_) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
        if (!renderer_) {
            why = SDL_GetError();
            return false;
        }
        SDL_ShowWindow(window_);
        if (!regular_.open(kFontRegular) || !bold_.open(kFontBold))
            std::fprintf(stderr, "%s: cannot open the fonts %s, %s: the window shows no labels\n", program_,
                         kFontRegular, kFontBold);
        return true;
    }

    RunOutcome run() {
        RunOutcome outcome;
        runner_.cpu().power_on();
        wall0_ = stats_wall_ = Clock::now();
        virt0_ = stats_virt_ = now();
        auto last_scope = Clock::now() - std::chrono::seconds(1);
        try {
            while (!quit_ && !stop_signal()) {
                const auto frame_start = Clock::now();
                if (!steps_phase()) break;
                events();
                if (quit_ || stop_signal()) break;
                advance();
                if (quit_ || stop_signal()) break;
                if (!steps_phase()) break; // a step may end exactly at this frame's time
                if (std::chrono::duration<double>(Clock::now() - last_scope).count() >=
                    kScopeRefreshSeconds) {
                    refresh_scope();
                    last_scope = Clock::now();
                }
                present(nullptr);
                const double spent = std::chrono::duration<double>(Clock::now() - frame_start).count();
                if (spent < kFrameSeconds)
                    SDL_WaitEventTimeout(nullptr, static_cast<int>((kFrameSeconds - spent) * 1000.0));
            }
            outcome.signal = stop_signal();
            outcome.window_closed = quit_ && !options_.steps.empty() && !outcome.signal;
            if (outcome.signal || outcome.window_closed) runner_.stop_now();
            // The picture is saved whatever ended the session (a signal too).
            if (!options_.shot.empty())
                if (const auto error = save_window(options_.shot)) throw RunError(*error);
        } catch (const RunError& e) {
            outcome.status = ExitStatus::WriteFailed;
            outcome.error = e.what();
        } catch (const RunEnded& e) {
            outcome.ended = e.what();
            outcome.ended_status = e.status;
            runner_.stop_now();
        }
        outcome.written = runner_.written();
        return outcome;
    }

  private:
    Board& board() const { return runner_.cpu().board(); }
    Tick now() const { return runner_.cpu().now(); }

    // ---- scripted steps ----
    // Starts every step that is due; false once the last step is done (when there are steps).
    bool steps_phase() {
        if (options_.steps.empty()) return true;
        for (;;) {
            if (runner_.busy()) {
                if (now() < runner_.step_end()) return true;
                runner_.finish();
            }
            if (next_step_ >= options_.steps.size()) return false;
            runner_.begin(options_.steps[next_step_++]);
        }
    }
    // A key step becomes a keyboard event of this window: the key's number, as a user would type it.
    void push_key(Key k, bool down) {
        SDL_Event e{};
        const int b = button_of(k);
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = SDL_GetWindowID(window_);
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = kStepScancodes[b];
        e.key.keysym.sym = kButtons[b].codes[0];
        SDL_PushEvent(&e);
    }

    // ---- input ----
    void events() {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            switch (e.type) {
            case SDL_QUIT:
                quit_ = true;
                break;
            case SDL_KEYDOWN:
            case SDL_KEYUP:
                key_event(e.key);
                break;
            case SDL_MOUSEBUTTONDOWN:
                if (e.button.button == SDL_BUTTON_LEFT) {
                    mouse_button_ = button_at(e.button.x, e.button.y);
                    if (mouse_button_ >= 0) hold(mouse_button_, kMouse, true);
                }
                break;
            case SDL_MOUSEBUTTONUP:
                if (e.button.button == SDL_BUTTON_LEFT && mouse_button_ >= 0) {
                    hold(mouse_button_, kMouse, false);
                    mouse_button_ = -1;
                }
                break;
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
                    for (int i = 0; i < 5; ++i)
                        hold(i, kKeyboard | kMouse, false);
                break;
            default:
                break;
            }
        }
    }
    void key_event(const SDL_KeyboardEvent& k) {
        const bool down = k.type == SDL_KEYDOWN;
        if (down && k.repeat) return;
        const SDL_Keycode sym = k.keysym.sym;
        for (int i = 0; i < 5; ++i)
            for (const SDL_Keycode c : kButtons[i].codes)
                if (c == sym) return hold(i, kKeyboard, down);
        if (!down) return;
        if (sym == SDLK_ESCAPE || sym == SDLK_q) quit_ = true;
        if (sym == SDLK_F12 || sym == SDLK_s) {
            int n = 1;
            while (std::filesystem::exists(options_.out_dir / ("window-" + std::to_string(n) + ".png")))
                ++n;
            // A failed save is told in the status line (and on stderr); the session goes on.
            if (const auto error = save_window("window-" + std::to_string(n) + ".png")) {
                std::fprintf(stderr, "%s: %s\n", program_, error->c_str());
                note(*error, true);
            }
        }
    }
    static constexpr uint8_t kKeyboard = 1, kMouse = 2;
    // A button is held while the keyboard or the mouse holds it; the board key follows, typed.
    void hold(int button, uint8_t source, bool on) {
        const uint8_t before = held_[button];
        held_[button] = static_cast<uint8_t>(on ? before | source : before & ~source);
        if ((before != 0) == (held_[button] != 0)) return;
        type(button, held_[button] != 0);
    }

    // ---- typing ----
    // A key edge the user made now, for the board at its time: at least kMinKeyHold after the button's
    // edge before it, so that a tap, however short, stays down long enough for the firmware's scan to
    // take it, and the release between two quick taps long enough to keep them two. Edges made while a
    // debugger holds the core keep the spacing the user gave them (wall clock, at most 10 s apart) and
    // reach the board when it runs.
    void type(int b, bool down) {
        Tick at = now();
        if (runner_.cpu().halted()) {
            const auto t = Clock::now();
            if (typed_while_halted_)
                at = std::max(at, halted_at_ +
                                      to_ticks(std::min(
                                          10.0, std::chrono::duration<double>(t - halted_wall_).count())));
            typed_while_halted_ = true;
            halted_wall_ = t;
            halted_at_ = at;
        }
        if (typed_any_[b]) at = std::max(at, last_edge_[b] + kMinKeyHold);
        typed_[b].push_back(TypedEdge{down, at});
        last_edge_[b] = at;
        typed_any_[b] = true;
        give_due_keys();
    }
    // Gives the board the typed edges that are due, unless the core is halted. An edge given late (the
    // board reached its time only now) moves the button's later edges with it.
    void give_due_keys() {
        if (runner_.cpu().halted()) return;
        typed_while_halted_ = false;
        for (int b = 0; b < 5; ++b) {
            auto& q = typed_[b];
            if (q.empty() || q.front().at > now()) continue;
            while (!q.empty() && q.front().at <= now()) {
                runner_.cpu().user_key(kButtons[b].key, q.front().down);
                q.pop_front();
            }
            Tick prev = now();
            for (TypedEdge& e : q)
                prev = e.at = std::max(e.at, prev + kMinKeyHold);
            last_edge_[b] = prev;
        }
    }
    // The time of the next typed edge, or kNever.
    Tick next_key_due() const {
        Tick t = kNever;
        for (const auto& q : typed_)
            if (!q.empty()) t = std::min(t, q.front().at);
        return t;
    }
    // The button under a point of the window (window coordinates), or -1.
    int button_at(int wx, int wy) const {
        int ww = 0, wh = 0;
        SDL_GetWindowSize(window_, &ww, &wh);
        const SDL_Rect r = fit_rect(ww, wh);
        if (r.w <= 0 || r.h <= 0) return -1;
        const int x = static_cast<int>((static_cast<int64_t>(wx) - r.x) * kWindowWidth / r.w);
        const int y = static_cast<int>((static_cast<int64_t>(wy) - r.y) * kWindowHeight / r.h);
        if (y < kButtonsY || y >= kButtonsY + kButtonH) return -1;
        for (int i = 0; i < 5; ++i)
            if (x >= button_x(i) && x < button_x(i) + kButtonW) return i;
        return -1;
    }

    // ---- time ----
    void advance() {
        const bool halted = runner_.cpu().halted();
        if (halted) { // virtual time stands still: the pace restarts from here
            virt0_ = now();
            wall0_ = Clock::now();
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - wall0_).count();
        Tick target = virt0_ + to_ticks(elapsed);
        if (halted) target = std::max(target, now() + 1); // run_to serves the debugger meanwhile
        if (target > now() + kMaxLag) {                   // the simulation fell behind: let the lost time go
            target = now() + kMaxLag;
            virt0_ = target;
            wall0_ = Clock::now();
            ++lag_drops_;
        }
        if (runner_.busy()) target = std::min(target, runner_.step_end());
        give_due_keys();
        if (target <= now()) return;
        const auto t = Clock::now();
        // In pieces that end where a typed edge is due, so that it reaches the board at its time.
        for (;;) {
            const Tick to = runner_.cpu().halted() ? target : std::min(target, next_key_due());
            if (!runner_.advance_to(to)) break;
            give_due_keys();
            if (now() >= target || now() < to) break; // the target, or halted or stopped on the way
        }
        busy_seconds_ += std::chrono::duration<double>(Clock::now() - t).count();
        const double window = std::chrono::duration<double>(Clock::now() - stats_wall_).count();
        if (window >= 1.0) {
            load_ = busy_seconds_ / window;
            pace_ = seconds(now() - stats_virt_) / window;
            stats_done_ = true;
            busy_seconds_ = 0;
            stats_wall_ = Clock::now();
            stats_virt_ = now();
        }
    }

    // ---- picture ----
    void refresh_scope() {
        const Tick end = now();
        const OutputFigures f = measure_outputs(board(), end);
        const auto settings = runner_.cpu().settings();
        const bool pwm_shown = settings && settings->mune_1 == 1;
        const auto [t0, t1] = scope_window(board(), end, f, pwm_shown);
        ScopeData d = scope_from_history(board(), t0, t1);
        d.title = pwm_shown ? "live, triggered on PB10" : "live, triggered on CH1";
        d.width = kScopeW;
        d.height = kScopeH;
        std::string error;
        if (!render_scope(d, scope_, &error) && !scope_error_shown_) {
            std::fprintf(stderr, "%s: scope: %s\n", program_, error.c_str());
            scope_error_shown_ = true;
        }
    }

    // A line under the status line: a saved file for a few seconds, or what went wrong (in the alert
    // colour) until the next note replaces it.
    void note(std::string text, bool alert) {
        note_ = std::move(text);
        note_alert_ = alert;
        note_time_ = Clock::now();
    }

    void compose() {
        Canvas& f = frame_;
        f.fill(0, 0, kWindowWidth, kWindowHeight, kBackground);
        f.fill(kWindowPanelX - 6, kWindowPanelY - 6, kPanelSize + 12, kPanelSize + 12, kBezel);
        f.blit(kWindowPanelX, kWindowPanelY, 240, 240, board().panel.glass().data(), kWindowPanelScale);

        for (int i = 0; i < 5; ++i) {
            const KeyButton& b = kButtons[i];
            const bool down = board().key_is_down(b.key);
            const int x = button_x(i), y = kButtonsY;
            f.fill(x, y, kButtonW, kButtonH, down ? kButtonDown : kButton);
            f.frame_rect(x, y, kButtonW, kButtonH, kButtonEdge);
            const Rgb main = down ? kDarkText : kText, dim = down ? kDarkText : kDimText;
            bold_.draw(f, x + (kButtonW - bold_.width(b.name, 16)) / 2, y + 21, b.name, main, 16);
            regular_.draw(f, x + (kButtonW - regular_.width(b.role, 12)) / 2, y + 38, b.role, dim, 12);
            regular_.draw(f, x + (kButtonW - regular_.width(b.keys_text, 13)) / 2, y + 56, b.keys_text, main,
                          13);
        }
        const int hy = kButtonsY + kButtonH + 24;
        regular_.draw(f, kWindowPanelX, hy, "Keys: click and hold a button, or hold its keyboard key.",
                      kDimText, 13);
        regular_.draw(f, kWindowPanelX, hy + 20, "F12 or S: save a window screenshot    Esc or Q: quit",
                      kDimText, 13);

        if (!scope_.rgb.empty()) f.blit(kScopeX, kScopeY, scope_.width, scope_.height, scope_.rgb.data(), 1);
        char status[200];
        if (stats_done_)
            std::snprintf(status, sizeof status,
                          "virtual time %.3f s    pace x%.2f of real time    simulation load %.0f %%",
                          seconds(now()), pace_, load_ * 100.0);
        else
            std::snprintf(status, sizeof status, "virtual time %.3f s", seconds(now()));
        if (runner_.cpu().halted())
            std::snprintf(status, sizeof status, "virtual time %.6f s    halted by the debugger",
                          seconds(now()));
        int x = regular_.draw(f, kScopeX, kStatusY, status, kText, 14);
        if (lag_drops_) {
            std::snprintf(status, sizeof status, "    behind real time %d times", lag_drops_);
            x = regular_.draw(f, x, kStatusY, status, kAlert, 14);
        }
        if (runner_.cpu().fatal_stop())
            bold_.draw(f, x + 24, kStatusY, "FIRMWARE IN ITS FATAL STOP", kAlert, 14);
        if (!note_.empty() && (note_alert_ || Clock::now() - note_time_ < std::chrono::seconds(4)))
            regular_.draw(f, kScopeX, kStatusY + 24, note_, note_alert_ ? kAlert : kDimText, 13);
    }

    // Where the picture goes in an area of w x h (window or renderer pixels): as large as fits, centred,
    // with its proportions.
    static SDL_Rect fit_rect(int w, int h) {
        const double s =
            std::min(static_cast<double>(w) / kWindowWidth, static_cast<double>(h) / kWindowHeight);
        const int fw = std::min(w, static_cast<int>(std::lround(kWindowWidth * s)));
        const int fh = std::min(h, static_cast<int>(std::lround(kWindowHeight * s)));
        return {(w - fw) / 2, (h - fh) / 2, fw, fh};
    }

    // Draws the frame; with `readback`, also reads the drawn picture back (before it is presented).
    void present(std::vector<uint8_t>* readback, int* width = nullptr, int* height = nullptr) {
        compose();
        int ow = 0, oh = 0;
        SDL_GetRendererOutputSize(renderer_, &ow, &oh);
        const SDL_Rect dst = fit_rect(ow, oh);
        // At full size or larger, the picture is copied and SDL repeats its pixels. Smaller, it is reduced
        // here by area averaging: dropping rows and columns, as nearest-pixel scaling does, loses
        // one-pixel strokes such as minus signs.
        const bool reduce = dst.w < kWindowWidth || dst.h < kWindowHeight;
        const int tw = reduce ? std::max(dst.w, 1) : kWindowWidth,
                  th = reduce ? std::max(dst.h, 1) : kWindowHeight;
        if (!texture_ || tw != texture_w_ || th != texture_h_) {
            if (texture_) SDL_DestroyTexture(texture_);
            texture_ =
                SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, tw, th);
            texture_w_ = tw, texture_h_ = th;
        }
        if (reduce) {
            const auto small = reduce_area(frame_.pixels().data(), kWindowWidth, kWindowHeight, tw, th);
            SDL_UpdateTexture(texture_, nullptr, small.data(), tw * 3);
        } else {
            SDL_UpdateTexture(texture_, nullptr, frame_.pixels().data(), kWindowWidth * 3);
        }
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        SDL_RenderCopy(renderer_, texture_, nullptr, &dst);
        if (readback) {
            readback->assign(static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh) * 3, 0);
            if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGB24, readback->data(), ow * 3) !=
                0) {
                std::fprintf(stderr, "%s: cannot read the window back: %s\n", program_, SDL_GetError());
                readback->clear();
            }
            *width = ow, *height = oh;
        }
        SDL_RenderPresent(renderer_);
    }

    // The window as drawn, to a PNG below the output directory; what went wrong, if it could not be saved.
    std::optional<std::string> save_window(const std::string& file) {
        std::vector<uint8_t> px;
        int w = 0, h = 0;
        present(&px, &w, &h);
        if (px.empty()) return "cannot save the window as " + file + ": it could not be read back";
        try {
            const auto path = runner_.output_path(file);
            write_file_atomically(path, [&](const std::string& temp, std::string* why) {
                return write_png_rgb(temp, w, h, px.data(), 1, why);
            });
            runner_.add_written(path);
            note("saved " + path.string(), false);
        } catch (const RunError& e) {
            return "cannot save the window as " + file + ": " + e.what();
        }
        return std::nullopt;
    }

    const WindowOptions& options_;
    const char* program_;
    bool quit_ = false;
    StepRunner runner_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    int texture_w_ = 0, texture_h_ = 0;
    TextRenderer regular_, bold_;
    Canvas frame_{kWindowWidth, kWindowHeight};
    ScopeImage scope_;
    bool scope_error_shown_ = false;

    uint8_t held_[5] = {};
    int mouse_button_ = -1;

    struct TypedEdge {
        bool down;
        Tick at;
    };
    std::deque<TypedEdge> typed_[5]; // per button, not yet given to the board, in order
    Tick last_edge_[5] = {};         // per button: the time of its last edge, given or due
    bool typed_any_[5] = {};
    bool typed_while_halted_ = false; // an edge was typed since the core last ran
    Clock::time_point halted_wall_;
    Tick halted_at_ = 0;

    std::size_t next_step_ = 0;

    Clock::time_point wall0_, stats_wall_;
    Tick virt0_ = 0, stats_virt_ = 0;
    double busy_seconds_ = 0, load_ = 0, pace_ = 0;
    bool stats_done_ = false; // a first second has been measured
    int lag_drops_ = 0;

    std::string note_;
    bool note_alert_ = false;
    Clock::time_point note_time_;
};

} // namespace

RunOutcome run_window(const WindowOptions& options, CpuBackend& cpu) {
    Window w(options, cpu);
    std::string why;
    if (!w.open(why)) {
        const char* program = options.program.c_str();
        std::fprintf(stderr,
                     "%s: no display for the window (%s).\n"
                     "Run without --window for a scripted run, e.g.\n"
                     "  %s --do 'wait 1.5s; screenshot dds.png; press MENU1; wait 500ms; screenshot "
                     "pwm.png'\n",
                     program, why.c_str(), program);
        RunOutcome o;
        o.status = ExitStatus::Usage;
        return o;
    }
    return w.run();
}

} // namespace sim::app
