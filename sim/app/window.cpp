#include "sim/app/window.h"

#include <SDL.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "sim/app/runner.h"
#include "sim/app/scope.h"
#include "sim/board.h"
#include "sim/png.h"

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
constexpr int kStatusY = kScopeY + kScopeHeight + 28;
static_assert(5 * kButtonW + 4 * kButtonGap == kPanelSize);
static_assert(kScopeX + kScopeWidth + 16 == kWindowWidth);
static_assert(kButtonsY + kButtonH + 64 == kWindowHeight);

constexpr Tick kMaxLag = ms(200); // a slower simulation drops time rather than racing to catch up
constexpr double kFrameSeconds = 1.0 / 60;
constexpr double kScopeRefreshSeconds = 0.25;

struct Rgb {
    uint8_t r, g, b;
};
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

// The window's picture, RGB888.
struct Frame {
    std::vector<uint8_t> px =
        std::vector<uint8_t>(static_cast<std::size_t>(kWindowWidth) * kWindowHeight * 3);

    uint8_t* at(int x, int y) {
        return &px[(static_cast<std::size_t>(y) * kWindowWidth + static_cast<std::size_t>(x)) * 3];
    }
    void fill(int x, int y, int w, int h, Rgb c) {
        for (int j = std::max(y, 0); j < std::min(y + h, kWindowHeight); ++j)
            for (int i = std::max(x, 0); i < std::min(x + w, kWindowWidth); ++i) {
                uint8_t* p = at(i, j);
                p[0] = c.r, p[1] = c.g, p[2] = c.b;
            }
    }
    void blend(int x, int y, Rgb c, unsigned a) {
        if (x < 0 || y < 0 || x >= kWindowWidth || y >= kWindowHeight || a == 0) return;
        uint8_t* p = at(x, y);
        const auto mix = [a](uint8_t d, uint8_t s) {
            return static_cast<uint8_t>((s * a + d * (255 - a) + 127) / 255);
        };
        p[0] = mix(p[0], c.r), p[1] = mix(p[1], c.g), p[2] = mix(p[2], c.b);
    }
    void frame_rect(int x, int y, int w, int h, Rgb c) {
        fill(x, y, w, 1, c), fill(x, y + h - 1, w, 1, c), fill(x, y, 1, h, c), fill(x + w - 1, y, 1, h, c);
    }
    // An RGB888 image of w x h pixels at (x, y), every pixel scale x scale.
    void blit(int x, int y, int w, int h, const uint8_t* rgb, int scale) {
        for (int j = 0; j < h * scale; ++j) {
            const uint8_t* src = rgb + static_cast<std::size_t>(j / scale) * static_cast<std::size_t>(w) * 3;
            uint8_t* dst = at(x, y + j);
            if (scale == 1) {
                std::copy(src, src + static_cast<std::size_t>(w) * 3, dst);
                continue;
            }
            for (int i = 0; i < w; ++i)
                for (int k = 0; k < scale; ++k, dst += 3)
                    dst[0] = src[i * 3], dst[1] = src[i * 3 + 1], dst[2] = src[i * 3 + 2];
        }
    }
};

// UTF-8 text drawn with FreeType, glyph bitmaps cached by code point and size.
class Text {
  public:
    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() {
        if (face_) FT_Done_Face(face_);
        if (lib_) FT_Done_FreeType(lib_);
    }
    bool open(const char* path) {
        if (FT_Init_FreeType(&lib_) != 0) return false;
        return FT_New_Face(lib_, path, 0, &face_) == 0;
    }
    // Draws with the baseline at y; returns the x after the text.
    int draw(Frame& f, int x, int y, std::string_view s, Rgb c, int px) {
        for (std::size_t i = 0; i < s.size();) {
            const Glyph& g = glyph(next_code_point(s, i), px);
            for (int r = 0; r < g.h; ++r)
                for (int q = 0; q < g.w; ++q)
                    f.blend(x + g.left + q, y - g.top + r, c, g.alpha[static_cast<std::size_t>(r * g.w + q)]);
            x += g.advance;
        }
        return x;
    }
    int width(std::string_view s, int px) {
        int w = 0;
        for (std::size_t i = 0; i < s.size();)
            w += glyph(next_code_point(s, i), px).advance;
        return w;
    }

  private:
    struct Glyph {
        int left = 0, top = 0, advance = 0, w = 0, h = 0;
        std::vector<uint8_t> alpha;
    };
    static char32_t next_code_point(std::string_view s, std::size_t& i) {
        const auto b = static_cast<unsigned char>(s[i++]);
        const int extra = b < 0x80             ? 0
                          : (b & 0xE0) == 0xC0 ? 1
                          : (b & 0xF0) == 0xE0 ? 2
                          : (b & 0xF8) == 0xF0 ? 3
                                               : -1;
        if (extra < 0) return U'?';
        char32_t cp = extra == 0 ? b : (b & (0x3F >> extra));
        for (int k = 0; k < extra && i < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
        return cp;
    }
    const Glyph& glyph(char32_t cp, int px) {
        const auto key = std::make_pair(cp, px);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        Glyph g;
        if (face_ && FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(px)) == 0 &&
            FT_Load_Char(face_, cp, FT_LOAD_RENDER) == 0) {
            const FT_GlyphSlot slot = face_->glyph;
            g.left = slot->bitmap_left;
            g.top = slot->bitmap_top;
            g.advance = static_cast<int>(slot->advance.x >> 6);
            g.w = static_cast<int>(slot->bitmap.width);
            g.h = static_cast<int>(slot->bitmap.rows);
            g.alpha.resize(static_cast<std::size_t>(g.w * g.h));
            for (int r = 0; r < g.h; ++r)
                for (int q = 0; q < g.w; ++q)
                    g.alpha[static_cast<std::size_t>(r * g.w + q)] =
                        slot->bitmap.buffer[r * slot->bitmap.pitch + q];
        }
        return cache_.emplace(key, std::move(g)).first->second;
    }

    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
    std::map<std::pair<char32_t, int>, Glyph> cache_;
};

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
          session_({o.out_dir, o.scale, [this](Key k, bool down) { push_key(k, down); }}, cpu) {}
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
        window_ = SDL_CreateWindow(program_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWindowWidth,
                                   kWindowHeight, SDL_WINDOW_RESIZABLE);
        if (!window_) {
            why = SDL_GetError();
            return false;
        }
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
        if (!renderer_) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
        if (!renderer_) {
            why = SDL_GetError();
            return false;
        }
        SDL_RenderSetLogicalSize(renderer_, kWindowWidth, kWindowHeight);
        texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING,
                                     kWindowWidth, kWindowHeight);
        if (!texture_) {
            why = SDL_GetError();
            return false;
        }
        if (!regular_.open(kFontRegular) || !bold_.open(kFontBold))
            std::fprintf(stderr, "%s: cannot open the fonts %s, %s: the window shows no labels\n", program_,
                         kFontRegular, kFontBold);
        return true;
    }

    int run() {
        session_.cpu().power_on();
        wall0_ = stats_wall_ = Clock::now();
        virt0_ = stats_virt_ = session_.cpu().now();
        auto last_scope = Clock::now() - std::chrono::seconds(1);
        int status = 0;
        try {
            while (!quit_) {
                const auto frame_start = Clock::now();
                if (!steps_phase()) break;
                events();
                if (quit_) break;
                advance();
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
            if (!options_.shot.empty()) save_window(options_.shot);
            if (stopped_early_)
                std::fprintf(stderr, "%s: the window was closed before the last step\n", program_);
        } catch (const RunError& e) {
            std::fprintf(stderr, "%s: %s\n", program_, e.what());
            status = 1;
        }
        for (const auto& p : session_.written())
            std::printf("wrote %s\n", p.string().c_str());
        for (const auto& p : shots_)
            std::printf("wrote %s\n", p.c_str());
        if (session_.cpu().fatal_stop()) {
            std::fprintf(stderr, "%s: the firmware ended in its fatal stop (at %.6f s virtual time)\n",
                         program_, seconds(session_.cpu().now()));
            return 3;
        }
        return status;
    }

  private:
    // ---- scripted steps ----
    // Starts every step that is due; false once the last step is done (when there are steps).
    bool steps_phase() {
        if (options_.steps.empty()) return true;
        for (;;) {
            if (session_.busy()) {
                if (session_.cpu().now() < session_.step_end()) return true;
                session_.finish();
            }
            if (next_step_ >= options_.steps.size()) return false;
            session_.begin(options_.steps[next_step_++]);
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
                stop();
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
        if (sym == SDLK_ESCAPE || sym == SDLK_q) stop();
        if (sym == SDLK_F12 || sym == SDLK_s) {
            int n = 1;
            while (std::filesystem::exists(options_.out_dir / ("window-" + std::to_string(n) + ".png")))
                ++n;
            save_window("window-" + std::to_string(n) + ".png");
        }
    }
    void stop() {
        quit_ = true;
        stopped_early_ = !options_.steps.empty();
    }
    static constexpr uint8_t kKeyboard = 1, kMouse = 2;
    // A button is held while the keyboard or the mouse holds it; the board key follows.
    void hold(int button, uint8_t source, bool on) {
        const uint8_t before = held_[button];
        held_[button] = static_cast<uint8_t>(on ? before | source : before & ~source);
        if ((before != 0) == (held_[button] != 0)) return;
        if (held_[button])
            session_.cpu().board().key_down(kButtons[button].key);
        else
            session_.cpu().board().key_up(kButtons[button].key);
    }
    static int button_at(int x, int y) {
        if (y < kButtonsY || y >= kButtonsY + kButtonH) return -1;
        for (int i = 0; i < 5; ++i)
            if (x >= button_x(i) && x < button_x(i) + kButtonW) return i;
        return -1;
    }

    // ---- time ----
    void advance() {
        const double elapsed = std::chrono::duration<double>(Clock::now() - wall0_).count();
        Tick target = virt0_ + to_ticks(elapsed);
        if (target > session_.cpu().now() + kMaxLag) { // the simulation fell behind: let the lost time go
            target = session_.cpu().now() + kMaxLag;
            virt0_ = target;
            wall0_ = Clock::now();
            ++lag_drops_;
        }
        if (session_.busy()) target = std::min(target, session_.step_end());
        if (target <= session_.cpu().now()) return;
        const auto t = Clock::now();
        session_.advance_to(target);
        busy_seconds_ += std::chrono::duration<double>(Clock::now() - t).count();
        const double window = std::chrono::duration<double>(Clock::now() - stats_wall_).count();
        if (window >= 1.0) {
            load_ = busy_seconds_ / window;
            pace_ = seconds(session_.cpu().now() - stats_virt_) / window;
            stats_done_ = true;
            busy_seconds_ = 0;
            stats_wall_ = Clock::now();
            stats_virt_ = session_.cpu().now();
        }
    }

    // ---- picture ----
    void refresh_scope() {
        const Tick end = session_.cpu().now();
        const OutputFigures f = measure_outputs(session_.cpu().board(), end);
        const bool pwm_shown = session_.cpu().settings().mune_1 == 1;
        const auto [t0, t1] = scope_window(session_.cpu().board(), end, f, pwm_shown);
        ScopeData d = scope_from_history(session_.cpu().board(), t0, t1);
        d.title = pwm_shown ? "live, triggered on PB10" : "live, triggered on CH1";
        std::string error;
        if (!render_scope(d, scope_, &error) && !scope_error_shown_) {
            std::fprintf(stderr, "%s: scope: %s\n", program_, error.c_str());
            scope_error_shown_ = true;
        }
    }

    void compose() {
        Frame& f = frame_;
        f.fill(0, 0, kWindowWidth, kWindowHeight, kBackground);
        f.fill(kWindowPanelX - 6, kWindowPanelY - 6, kPanelSize + 12, kPanelSize + 12, kBezel);
        f.blit(kWindowPanelX, kWindowPanelY, 240, 240, session_.cpu().board().panel.glass().data(),
               kWindowPanelScale);

        for (int i = 0; i < 5; ++i) {
            const KeyButton& b = kButtons[i];
            const bool down = session_.cpu().board().key_is_down(b.key);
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
                          seconds(session_.cpu().now()), pace_, load_ * 100.0);
        else
            std::snprintf(status, sizeof status, "virtual time %.3f s", seconds(session_.cpu().now()));
        int x = regular_.draw(f, kScopeX, kStatusY, status, kText, 14);
        if (lag_drops_) {
            std::snprintf(status, sizeof status, "    behind real time %d times", lag_drops_);
            x = regular_.draw(f, x, kStatusY, status, kAlert, 14);
        }
        if (session_.cpu().fatal_stop())
            bold_.draw(f, x + 24, kStatusY, "FIRMWARE IN ITS FATAL STOP", kAlert, 14);
        if (!last_shot_.empty() && Clock::now() - last_shot_time_ < std::chrono::seconds(4))
            regular_.draw(f, kScopeX, kStatusY + 24, "saved " + last_shot_, kDimText, 13);
    }

    // Draws the frame; with `readback`, also reads the drawn picture back (before it is presented).
    void present(std::vector<uint8_t>* readback, int* width = nullptr, int* height = nullptr) {
        compose();
        SDL_UpdateTexture(texture_, nullptr, frame_.px.data(), kWindowWidth * 3);
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
        if (readback) {
            int w = 0, h = 0;
            SDL_GetRendererOutputSize(renderer_, &w, &h);
            readback->assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, 0);
            if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGB24, readback->data(), w * 3) !=
                0) {
                std::fprintf(stderr, "%s: cannot read the window back: %s\n", program_, SDL_GetError());
                readback->clear();
            }
            *width = w, *height = h;
        }
        SDL_RenderPresent(renderer_);
    }

    // The window as drawn, to a PNG below the output directory.
    void save_window(const std::string& file) {
        std::vector<uint8_t> px;
        int w = 0, h = 0;
        present(&px, &w, &h);
        if (px.empty()) return;
        const auto path = session_.output_path(file);
        std::string error;
        if (!write_png_rgb(path.string(), w, h, px.data(), 1, &error)) throw RunError(error);
        shots_.push_back(path.string());
        last_shot_ = path.string();
        last_shot_time_ = Clock::now();
    }

    const WindowOptions& options_;
    const char* program_;
    Session session_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    Text regular_, bold_;
    Frame frame_;
    ScopeImage scope_;
    bool scope_error_shown_ = false;

    bool quit_ = false, stopped_early_ = false;
    uint8_t held_[5] = {};
    int mouse_button_ = -1;

    std::size_t next_step_ = 0;

    Clock::time_point wall0_, stats_wall_;
    Tick virt0_ = 0, stats_virt_ = 0;
    double busy_seconds_ = 0, load_ = 0, pace_ = 0;
    bool stats_done_ = false; // a first second has been measured
    int lag_drops_ = 0;

    std::vector<std::string> shots_;
    std::string last_shot_;
    Clock::time_point last_shot_time_;
};

} // namespace

int run_window(const WindowOptions& options, CpuBackend& cpu) {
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
        return 2;
    }
    return w.run();
}

} // namespace sim::app
