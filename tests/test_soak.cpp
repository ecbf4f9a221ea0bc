// Soak: random key sequences on the simulated board in virtual time, with the generator's invariants
// checked all the way.
//
// The sequence is a series of steps: clicks, double clicks and quick series, long holds (past the
// point where the long-press count falls back), sweeps of a value to its limits, overlapping keys,
// and presses with contact bounce.
// Every edge lands on an arbitrary tick, so presses and releases meet every phase of the 20 ms key
// scan. Checked after every key scan: the settings lie within their limits, the sample buffer is the
// fill for the current settings, the panel has seen no protocol violation, the firmware has not
// stopped. Checked after every step, once all keys are up and no key action can follow: the DAC plays
// the buffer at the sample rate of the retimed sample clock, the PWM pin runs at the retimed frequency
// and duty, and after the next complete pass of the main loop the panel shows the current screen with
// the current values, the selected field highlighted, and nothing else.
//
// SIGGEN_SOAK_SEED sets the seed (otherwise a random one), SIGGEN_SOAK_SECONDS the virtual duration.
// A failure prints the seed and the key sequence, and writes the whole sequence to a file.
#include "support/user.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lcd.h"

namespace {

using namespace user;

constexpr int kTim17Exc = kExcIrq0 + TIM17_IRQn;

// The PWM frequency has no upper limit; the sequence stops raising it above this.
constexpr uint32_t kFrequency2Cap = 30000;

#if defined(__SANITIZE_ADDRESS__)
constexpr double kDefaultSeconds = 15; // the sanitizer build runs the simulation about six times slower
#else
constexpr double kDefaultSeconds = 60;
#endif

struct Edge {
    Tick at;
    Key key;
    bool down;
};

struct Step {
    std::string kind;
    std::vector<Edge> edges; // in time order
};

// A key pressed over [from, to).
struct Press {
    Key key;
    Tick from, to;
};

std::string format_time(Tick t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", seconds(t));
    return buf;
}

std::string describe(const Step& s) {
    std::string out = s.kind + ":";
    for (const Edge& e : s.edges)
        out += std::string(" ") + facts::key(e.key).name + (e.down ? "v" : "^") + "@" + format_time(e.at);
    return out;
}

// The texts the screens draw for the current settings, in the screens' formats.
std::string frequency_text(uint32_t hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%5uHz", static_cast<unsigned>(hz));
    return buf;
}
std::string amplitude_text(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%4.1fV", static_cast<double>(v));
    return buf;
}
std::string offset_text(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%4.1fV ", static_cast<double>(v));
    return buf;
}
std::string duty_text(uint8_t d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%2d  ", static_cast<int>(d));
    return buf;
}

// Width on the panel: 16 pixels per ASCII byte, 32 per three-byte character.
int text_width(const std::string& s) {
    int w = 0;
    for (size_t i = 0; i < s.size();) {
        const bool ascii = static_cast<uint8_t>(s[i]) < 0x80;
        w += ascii ? 16 : 32;
        i += ascii ? 1 : 3;
    }
    return w;
}

struct Text {
    int x, y;
    std::string text;
    uint16_t fg, bg;
};

const char* const kWaveNames[5] = {"正弦波 ", " 方波  ", "锯齿波1", "锯齿波2", "三角波 "};

// What the current screen must show: titles, labels and values with their colours.
std::vector<Text> expected_screen() {
    const uint8_t field = set_index;
    auto value = [field](int y, std::string text, uint8_t n) {
        return Text{112, y, std::move(text), static_cast<uint16_t>(field == n ? BLUE : RED),
                    static_cast<uint16_t>(field == n ? RED : WHITE)};
    };
    if (mune_1 == 0) {
        return {
            {0, 10, "DDS函数发生器", RED, WHITE},     {0, 50, "波形  :", RED, WHITE},
            value(50, kWaveNames[Wave_type], 0),      {0, 90, "频率  :", RED, WHITE},
            value(90, frequency_text(frequency1), 1), {0, 130, "峰峰值:", RED, WHITE},
            value(130, amplitude_text(amplitude), 2), {0, 170, "偏置值:", RED, WHITE},
            value(170, offset_text(excursion), 3),
        };
    }
    return {
        {10, 10, "PWM方波发生器", RED, WHITE},
        {0, 50, "频率  :", RED, WHITE},
        value(50, frequency_text(frequency2), 0),
        {0, 90, "占空比:", RED, WHITE},
        value(90, duty_text(duty), 1),
    };
}

// PWM timing of the retime for f Hz: output frequency, and the high share of the compare that the
// duty gives for that period.
struct PwmTiming {
    double hz, duty;
};
PwmTiming expected_pwm(uint32_t f, uint8_t percent) {
    if (f > 480000) f = 480000;
    if (f >= 8) return {480000.0 / static_cast<double>(480000 / f), static_cast<double>(percent)};
    const uint64_t counts = 48000000 / f; // below 8 Hz: the undivided clock, counts rescaled
    const uint64_t compare = percent * (counts / 100) + percent * (counts % 100) / 100;
    return {48e6 / static_cast<double>(counts),
            100.0 * static_cast<double>(compare) / static_cast<double>(counts)};
}

// Sample clock period in ticks for an output of f Hz.
Tick sample_ticks(uint32_t f) {
    return f >= 1000 ? Tick{2} * (240000 / f) : Tick{10} * (48000 / f);
}

class Soak {
  public:
    Soak(uint64_t seed, Tick duration) : seed_(seed), duration_(duration), rng_(seed) {}

    void run() {
        boot();
        const Tick start = now();
        end_ = start + duration_;
        while (now() - start < duration_ && ok_) {
            Step step = make_step();
            steps_.push_back(describe(step));
            apply(step);
            if (!ok_) break;
            settle_and_check();
            if (!ok_) break;
            run_for(uniform(0, 3) == 0 ? uniform(0, ms(700)) : uniform(0, ms(120)));
        }
        soaked_ = now() - start;
        if (!ok_) report_failure();
    }

    void print_figures() const {
        int phases = 0;
        for (bool hit : phase_bins_)
            phases += hit;
        std::printf("soak: seed %" PRIu64 ": %.1f virtual seconds, %zu steps, %" PRIu64 " key edges applied "
                    "(press phases: %d of 20 1-ms bins), %" PRIu64 " invariant checks (%" PRIu64 " after "
                    "scans, %" PRIu64 " settled checks of outputs and panel), %" PRIu64 " failures\n",
                    seed_, seconds(soaked_), steps_.size(), edges_, phases, checks_, scan_checks_, settled_,
                    failures_);
        std::printf("soak: settings reached: frequency1 %u..%u Hz, frequency2 %u..%u Hz, amplitude "
                    "%.9g..%.9g V, offset %.7g..%.7g V, duty %u..%u %%, waveforms %d, screens %d\n",
                    f1_min_, f1_max_, f2_min_, f2_max_, static_cast<double>(amp_min_),
                    static_cast<double>(amp_max_), static_cast<double>(off_min_),
                    static_cast<double>(off_max_), duty_min_, duty_max_, __builtin_popcount(waves_seen_),
                    __builtin_popcount(screens_seen_));
        std::fflush(stdout);
    }

  private:
    // ---- the random sequence --------------------------------------------------------------------
    Tick uniform(Tick lo, Tick hi) { return lo + rng_() % (hi - lo + 1); }
    bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }

    Key random_key() {
        const int r = static_cast<int>(rng_() % 100);
        Key k = r < 30 ? Key::R : r < 60 ? Key::L : r < 75 ? Key::MENU2 : r < 90 ? Key::MENU1 : Key::EN;
        // Keep the PWM frequency from running away: its increase has no limit.
        if (k == Key::R && mune_1 == 1 && set_index == 0 && frequency2 > kFrequency2Cap) k = Key::L;
        return k;
    }

    Tick short_hold() {
        // Mostly a clean click; now and then too short to be seen, or one or two samples.
        if (chance(10)) return uniform(1, 2 * kScan);
        return uniform(2 * kScan, 49 * kScan);
    }

    Step make_step() {
        std::vector<Press> presses;
        const int kind = static_cast<int>(rng_() % 100);
        const Tick t0 = now() + uniform(0, 2 * kScan); // any phase of the scan
        std::string name;
        if (kind < 30) {
            name = "click";
            presses.push_back({random_key(), t0, t0 + short_hold()});
        } else if (kind < 42) {
            name = "double";
            const Key k = random_key();
            const Tick d1 = uniform(2 * kScan, 10 * kScan), gap = uniform(0, ms(340));
            presses.push_back({k, t0, t0 + d1});
            presses.push_back({k, t0 + d1 + gap, t0 + d1 + gap + uniform(kScan, 12 * kScan)});
        } else if (kind < 50) {
            name = "series";
            const Key k = random_key();
            Tick t = t0;
            for (int n = static_cast<int>(uniform(3, 6)); n > 0; --n) {
                const Tick d = uniform(kScan, 8 * kScan);
                presses.push_back({k, t, t + d});
                t += d + uniform(kScan, 10 * kScan);
            }
        } else if (kind < 61) {
            name = "long";
            // Past 255 scans now and then, where the long-press count falls back to 50.
            const Tick d = chance(15) ? uniform(150 * kScan, 400 * kScan) : uniform(50 * kScan, 150 * kScan);
            presses.push_back({random_key(), t0, t0 + d});
        } else if (kind < 65) {
            // A long sweep of a value, so that the clamps at both ends are reached now and then.
            name = "sweep";
            Key k = chance(50) ? Key::R : Key::L;
            if (k == Key::R && mune_1 == 1 && set_index == 0 && frequency2 > kFrequency2Cap) k = Key::L;
            // No longer than the time left, so that short runs stay short.
            const Tick left = end_ > t0 ? end_ - t0 : 0;
            presses.push_back(
                {k, t0, t0 + std::max(50 * kScan, std::min(left, uniform(500 * kScan, 1250 * kScan)))});
        } else if (kind < 82) {
            name = "overlap";
            for (int n = static_cast<int>(uniform(2, 3)); n > 0; --n) {
                const Tick from = t0 + uniform(0, ms(600));
                presses.push_back({random_key(), from,
                                   from + (chance(30) ? uniform(50 * kScan, 100 * kScan) : short_hold())});
            }
        } else {
            name = "bounce";
            // A press whose contact chatters for a while at both ends.
            const Key k = random_key();
            const Tick hold = chance(20) ? uniform(50 * kScan, 90 * kScan) : uniform(3 * kScan, 30 * kScan);
            auto chatter = [&](Tick t, int n) {
                for (; n > 0; --n) {
                    const Tick on = uniform(1, ms(25));
                    presses.push_back({k, t, t + on});
                    t += on + uniform(1, ms(25));
                }
                return t;
            };
            const Tick from = chatter(t0, static_cast<int>(uniform(1, 4)));
            presses.push_back({k, from, from + hold});
            chatter(from + hold + uniform(1, ms(25)), static_cast<int>(uniform(0, 4)));
        }
        return {name, edges_of(presses)};
    }

    // The level of each key over time: overlapping presses of one key merge.
    static std::vector<Edge> edges_of(std::vector<Press> presses) {
        std::sort(presses.begin(), presses.end(),
                  [](const Press& a, const Press& b) { return a.from < b.from; });
        std::vector<Edge> edges;
        for (Key k : kAllKeys) {
            bool open = false;
            Tick from = 0, to = 0;
            for (const Press& p : presses) {
                if (p.key != k) continue;
                if (open && p.from <= to) {
                    to = std::max(to, p.to);
                    continue;
                }
                if (open) {
                    edges.push_back({from, k, true});
                    edges.push_back({to, k, false});
                }
                open = true;
                from = p.from;
                to = p.to;
            }
            if (open) {
                edges.push_back({from, k, true});
                edges.push_back({to, k, false});
            }
        }
        std::stable_sort(edges.begin(), edges.end(),
                         [](const Edge& a, const Edge& b) { return a.at < b.at; });
        return edges;
    }

    // ---- running ----------------------------------------------------------------------------------
    void apply(const Step& step) {
        for (const Edge& e : step.edges) {
            run_with_scan_checks(e.at);
            if (!ok_) return;
            if (e.down) {
                const Tick next = board().tim17.next_overflow();
                phase_bins_[((next - now()) % kScan) / ms(1)] = true;
                key_down(e.key);
            } else {
                key_up(e.key);
            }
            ++edges_;
        }
    }

    // Runs to t, checking the invariants after every key scan on the way.
    void run_with_scan_checks(Tick t) {
        while (ok_) {
            const Tick check_at = board().tim17.next_overflow() + ms(1);
            if (check_at > t) break;
            machine().cpu().run_to(check_at);
            scan_check();
        }
        if (now() < t) machine().cpu().run_to(t);
    }

    // Past the key scan interrupt, so that no action is half done.
    void leave_key_scan() {
        while (machine().system().active_exception() == kTim17Exc)
            run_for(us(10));
    }

    bool check(bool cond, const std::string& what) {
        ++checks_;
        if (!cond) {
            ++failures_;
            if (ok_) ADD_FAILURE() << "at " << format_time(now()) << " s: " << what;
            ok_ = false;
        }
        return cond;
    }

    void scan_check() {
        leave_key_scan();
        ++scan_checks_;
        check(!fatal_stop(), "the firmware stopped");
        const uint8_t screen = mune_1, field = set_index;
        const int8_t wave = Wave_type;
        const uint32_t f1 = frequency1, f2 = frequency2;
        const float a = amplitude, o = excursion;
        const uint8_t d = duty;
        const std::string state = settings_text();
        check(screen <= 1, "mune_1 out of range: " + state);
        check(field < (screen == 0 ? 4 : 2), "set_index beyond the fields of its screen: " + state);
        check(wave >= 0 && wave <= 4, "Wave_type out of range: " + state);
        check(f1 >= 1 && f1 <= 10000, "frequency1 out of range: " + state);
        check(a > 0.0f && a <= 6.0f, "amplitude out of range: " + state);
        check(o >= -3.0f && o <= 3.0f, "excursion out of range: " + state);
        check(f2 >= 1, "frequency2 below 1 Hz: " + state);
        check(d >= 1 && d <= 99, "duty out of range: " + state);
        const auto want = expected_codes();
        check(std::equal(want.begin(), want.end(), std::begin(DualSine12bit)),
              "the sample buffer is not the fill for " + state);
        check(board().panel.violations() == 0, "panel protocol violation: " + violations_text());
        record_ranges();
    }

    // All keys are up: once two more scans have run no action can follow. Then the outputs and the
    // panel must show the settings.
    void settle_and_check() {
        for (int i = 0; i < 2 && ok_; ++i)
            run_with_scan_checks(board().tim17.next_overflow() + ms(1));
        if (!ok_) return;
        ++settled_;
        const Tick quiet = now();
        check_dac(quiet);
        if (ok_) check_pwm(quiet);
        if (ok_) check_panel();
    }

    void check_dac(Tick quiet) {
        const Tick spacing = sample_ticks(frequency1);
        const Tick wait = std::max<Tick>(4 * spacing + 1, std::min<Tick>(110 * spacing, ms(300)));
        run_with_scan_checks(quiet + wait);
        if (!ok_) return;
        // The DMA fetches each entry right after the conversion before it, so the first conversion
        // after a refill may still play an entry fetched before it: the buffer shows from the second.
        auto s = board().dac_probe().samples(quiet, now());
        if (!s.empty()) s.erase(s.begin());
        if (!check(s.size() >= 3, "the DAC converts no more (" + std::to_string(s.size()) + " samples)"))
            return;
        bool even = true;
        for (size_t i = 1; i < s.size(); ++i)
            even = even && s[i].t - s[i - 1].t == spacing;
        check(even, "the sample clock is not at " + std::to_string(spacing) + " ticks a sample for " +
                        std::to_string(frequency1) + " Hz");
        const auto want = expected_codes();
        bool played = false;
        for (size_t phase = 0; phase < 100 && !played; ++phase) {
            played = true;
            for (size_t i = 0; i < s.size() && played; ++i)
                played = s[i].code == want[(phase + i) % 100];
        }
        std::string got;
        for (size_t i = 0; i < std::min<size_t>(s.size(), 12); ++i)
            got += std::to_string(s[i].code) + " ";
        check(played, "the DAC does not play the buffer of " + settings_text() + "; it plays " + got + "...");
    }

    void check_pwm(Tick quiet) {
        const PwmTiming want = expected_pwm(frequency2, duty);
        const Tick period = static_cast<Tick>(static_cast<double>(kTicksPerSecond) / want.hz + 0.5);
        // A new duty applies from the next period (compare preload): the timing is settled one period
        // after the last action at the latest. Then three whole periods, however long ago it was set.
        const Tick need = quiet + period + 3 * period + ms(1);
        if (now() < need) run_with_scan_checks(need);
        if (!ok_) return;
        const auto& segs = board().pwm_probe().segments();
        const Tick since = segs.empty() ? 0 : segs.back().start;
        const Tick from = std::max(since, now() - 3 * period - ms(1));
        const auto m = board().pwm_probe().measure(from, now());
        check(board().pwm_on_pin(), "PB10 does not carry the PWM");
        check(std::abs(m.frequency - want.hz) <= want.hz * 1e-9, "PWM at " + std::to_string(m.frequency) +
                                                                     " Hz, want " + std::to_string(want.hz) +
                                                                     " for " + settings_text());
        check(std::abs(m.duty - want.duty) <= 1e-6,
              "PWM duty " + std::to_string(m.duty) + " %, want " + std::to_string(want.duty));
    }

    // Start times of the main loop's passes after t that no clear of the panel follows: each pass
    // begins with the title's first cell, a clear with the whole-panel window.
    std::vector<Tick> passes_since_last_clear(Tick t) const {
        const Panel& p = board().panel;
        const uint16_t title_x = mune_1 == 0 ? 0 : 10;
        std::vector<Tick> starts;
        for (size_t i = p.log_size(); i-- > 1;) {
            const auto& ras = p.log_entry(i);
            if (ras.time <= t) break;
            const auto& cas = p.log_entry(i - 1);
            if (ras.kind != Panel::LogEntry::Kind::Command || ras.command != 0x2B || ras.stored < 4 ||
                cas.command != 0x2A || cas.stored < 4 || cas.time <= t)
                continue;
            const uint16_t xs = static_cast<uint16_t>(cas.data[0] << 8 | cas.data[1]);
            const uint16_t xe = static_cast<uint16_t>(cas.data[2] << 8 | cas.data[3]);
            const uint16_t ys = static_cast<uint16_t>(ras.data[0] << 8 | ras.data[1]);
            const uint16_t ye = static_cast<uint16_t>(ras.data[2] << 8 | ras.data[3]);
            if (xs == 0 && xe == LCD_W - 1 && ys == 0 && ye == LCD_H - 1) break; // a clear
            if (xs == title_x && ys == 10) starts.insert(starts.begin(), cas.time);
        }
        return starts;
    }

    void check_panel() {
        // A pass that starts after now reads every value after now; it has ended when the next starts.
        // A clear requested before now may still wipe the panel once: only passes after it count.
        const Tick t = now();
        const Tick limit = t + ms(500);
        while (ok_ && passes_since_last_clear(t).size() < 2 && now() < limit)
            run_with_scan_checks(now() + ms(5));
        if (!ok_) return;
        if (!check(passes_since_last_clear(t).size() >= 2, "no complete pass of the main loop within 500 ms"))
            return;

        const PanelReader r = reader();
        std::vector<bool> covered(240 * 240, false);
        for (const Text& want : expected_screen()) {
            const int w = text_width(want.text);
            const TextRun got = r.read(want.x, want.y, w);
            const std::string where = "(" + std::to_string(want.x) + "," + std::to_string(want.y) + ")";
            check(got.text == want.text, "the panel shows \"" + got.text + "\" at " + where + ", want \"" +
                                             want.text + "\" for " + settings_text());
            // Every cell in the field's colours, blank cells included.
            for (int x = want.x; x < want.x + w;) {
                const auto c = r.cell_at(x, want.y);
                if (!c) break;
                const bool blank = c->text == " ";
                check(c->bg == want.bg && (blank || c->fg == want.fg),
                      "cell at (" + std::to_string(x) + "," + std::to_string(want.y) + ") in " +
                          rgb565_hex(c->fg) + " on " + rgb565_hex(c->bg) + ", want " + rgb565_hex(want.fg) +
                          " on " + rgb565_hex(want.bg));
                x += c->width;
            }
            for (int y = want.y; y < want.y + 32; ++y)
                for (int x = want.x; x < want.x + w && x < 240; ++x)
                    covered[static_cast<size_t>(y * 240 + x)] = true;
        }
        // Nothing else: the rest of the glass is the white of the clear.
        int stray = 0, first = -1;
        for (int i = 0; i < 240 * 240; ++i)
            if (!covered[static_cast<size_t>(i)] && r.pixel565(i % 240, i / 240) != WHITE) {
                if (first < 0) first = i;
                ++stray;
            }
        check(stray == 0, std::to_string(stray) + " pixels not white outside the texts, the first at (" +
                              std::to_string(first % 240) + "," + std::to_string(first / 240) + ")");
        check(board().panel.violations() == 0, "panel protocol violation: " + violations_text());
    }

    // ---- reporting --------------------------------------------------------------------------------
    static std::string settings_text() {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "mune_1 %u set_index %u Wave_type %d frequency1 %u amplitude %.9g excursion %.9g "
                      "frequency2 %u duty %u",
                      mune_1, set_index, Wave_type, static_cast<unsigned>(frequency1),
                      static_cast<double>(amplitude), static_cast<double>(excursion),
                      static_cast<unsigned>(frequency2), duty);
        return buf;
    }

    static std::string violations_text() {
        std::string out;
        for (const auto& m : board().panel.violation_messages())
            out += m + "; ";
        return out;
    }

    void record_ranges() {
        const uint32_t f1 = frequency1, f2 = frequency2;
        const float a = amplitude, o = excursion;
        const unsigned d = duty;
        f1_min_ = std::min(f1_min_, f1);
        f1_max_ = std::max(f1_max_, f1);
        f2_min_ = std::min(f2_min_, f2);
        f2_max_ = std::max(f2_max_, f2);
        amp_min_ = std::min(amp_min_, a);
        amp_max_ = std::max(amp_max_, a);
        off_min_ = std::min(off_min_, o);
        off_max_ = std::max(off_max_, o);
        duty_min_ = std::min(duty_min_, d);
        duty_max_ = std::max(duty_max_, d);
        if (Wave_type >= 0 && Wave_type <= 4) waves_seen_ |= 1u << Wave_type;
        if (mune_1 <= 1) screens_seen_ |= 1u << mune_1;
    }

    void report_failure() const {
        // Failure files go to the temporary directory (TMPDIR or /tmp), never into the source tree.
        const char* tmp = std::getenv("TMPDIR");
        const std::string file =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/soak-failure-" + std::to_string(seed_) + ".txt";
        std::ofstream out(file);
        out << "seed " << seed_ << "\n";
        for (size_t i = 0; i < steps_.size(); ++i)
            out << i << " " << steps_[i] << "\n";
        std::printf("soak: FAILED with seed %" PRIu64 " in step %zu at %s s (%s)\n", seed_, steps_.size() - 1,
                    format_time(now()).c_str(), settings_text().c_str());
        std::printf("soak: the key sequence (v down, ^ up, at virtual seconds), last steps:\n");
        for (size_t i = steps_.size() > 25 ? steps_.size() - 25 : 0; i < steps_.size(); ++i)
            std::printf("  %zu %s\n", i, steps_[i].c_str());
        std::printf("soak: the whole sequence is in %s; to run it again: SIGGEN_SOAK_SEED=%" PRIu64
                    " SIGGEN_SOAK_SECONDS=%.0f siggen_tests --gtest_filter=Soak.*\n",
                    file.c_str(), seed_, seconds(duration_));
        std::fflush(stdout);
    }

    uint64_t seed_;
    Tick duration_;
    Tick end_ = 0;
    std::mt19937_64 rng_;
    bool ok_ = true;
    std::vector<std::string> steps_;
    Tick soaked_ = 0;
    uint64_t edges_ = 0, checks_ = 0, scan_checks_ = 0, settled_ = 0, failures_ = 0;
    std::array<bool, 20> phase_bins_{};
    uint32_t f1_min_ = ~0u, f1_max_ = 0, f2_min_ = ~0u, f2_max_ = 0;
    float amp_min_ = 1e9f, amp_max_ = -1e9f, off_min_ = 1e9f, off_max_ = -1e9f;
    unsigned duty_min_ = ~0u, duty_max_ = 0, waves_seen_ = 0, screens_seen_ = 0;
};

uint64_t env_u64(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

TEST(Soak, RandomKeySequencesKeepEveryInvariant) {
    const uint64_t seed =
        env_u64("SIGGEN_SOAK_SEED", std::random_device{}() | uint64_t{std::random_device{}()} << 32);
    const char* secs = std::getenv("SIGGEN_SOAK_SECONDS");
    const double duration = secs && *secs ? std::strtod(secs, nullptr) : kDefaultSeconds;
    std::printf("soak: seed %" PRIu64 ", %.0f virtual seconds (SIGGEN_SOAK_SEED, SIGGEN_SOAK_SECONDS)\n",
                seed, duration);
    std::fflush(stdout);
    Soak soak(seed, static_cast<Tick>(duration * static_cast<double>(kTicksPerSecond)));
    soak.run();
    soak.print_figures();
}

} // namespace
