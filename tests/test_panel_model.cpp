// The panel model driven directly with timed line levels and SPI bytes.
#include "sim/models/panel.h"
#include "sim/models/png.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/png_file.h"

namespace {

using sim::Panel;
using sim::Tick;

// Drives the panel the way a careful driver does: bytes back to back at 24 MHz (16 ticks each), the
// data/command line changed only once the previous byte is out.
struct Wire {
    static constexpr Tick kByte = 16;
    Panel& panel;
    Tick t = 0; // when the next byte is queued
    bool dc = false;

    void level(bool d) {
        if (d != dc) panel.dc_line(d, t);
        dc = d;
    }
    void byte(bool d, uint8_t b) {
        level(d);
        panel.spi_byte(b, t, t + kByte);
        t += kByte;
    }
    void cmd(uint8_t c, std::initializer_list<uint8_t> data = {}) {
        byte(false, c);
        for (uint8_t d : data)
            byte(true, d);
    }
    void reset(Tick low, Tick after) {
        panel.reset_line(false, t);
        t += low;
        panel.reset_line(true, t);
        t += after;
    }
    void window(unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
        auto hi = [](unsigned v) { return static_cast<uint8_t>(v >> 8); };
        auto lo = [](unsigned v) { return static_cast<uint8_t>(v); };
        cmd(0x2A, {hi(x0), lo(x0), hi(x1), lo(x1)});
        cmd(0x2B, {hi(y0), lo(y0), hi(y1), lo(y1)});
        cmd(0x2C);
    }
    void pixel(uint16_t v) {
        byte(true, static_cast<uint8_t>(v >> 8));
        byte(true, static_cast<uint8_t>(v));
    }
};

struct InitCommand {
    uint8_t code;
    std::vector<uint8_t> data;
};

const std::vector<InitCommand> kInit = {
    {0x36, {0x00}},
    {0x3A, {0x05}},
    {0xB2, {0x0C, 0x0C, 0x00, 0x33, 0x33}},
    {0xB7, {0x35}},
    {0xBB, {0x19}},
    {0xC0, {0x2C}},
    {0xC2, {0x01}},
    {0xC3, {0x12}},
    {0xC4, {0x20}},
    {0xC6, {0x0F}},
    {0xD0, {0xA4, 0xA1}},
    {0xE0, {0xD0, 0x04, 0x0D, 0x11, 0x13, 0x2B, 0x3F, 0x54, 0x4C, 0x18, 0x0D, 0x0B, 0x1F, 0x23}},
    {0xE1, {0xD0, 0x04, 0x0C, 0x11, 0x13, 0x2C, 0x3F, 0x44, 0x51, 0x2F, 0x1F, 0x1F, 0x20, 0x23}},
    {0x21, {}},
    {0x11, {}},
    {0x29, {}},
};

void boot(Wire& w) {
    w.reset(sim::ms(200), sim::ms(200));
    for (const InitCommand& c : kInit) {
        w.byte(false, c.code);
        for (uint8_t d : c.data)
            w.byte(true, d);
    }
}

TEST(PanelModel, InitSequenceLeavesPanelAwakeOnInvertedAndLogsIt) {
    Panel panel;
    EXPECT_TRUE(panel.in_reset());
    EXPECT_TRUE(panel.asleep());
    EXPECT_FALSE(panel.display_on());
    Wire w{panel};
    boot(w);

    EXPECT_FALSE(panel.in_reset());
    EXPECT_FALSE(panel.asleep());
    EXPECT_TRUE(panel.display_on());
    EXPECT_TRUE(panel.inverted());
    EXPECT_EQ(panel.madctl(), 0x00);
    EXPECT_EQ(panel.colmod(), 0x05);
    EXPECT_EQ(panel.window(), (Panel::Window{0, 239, 0, 319}));
    EXPECT_EQ(panel.violations(), 0u) << ::testing::PrintToString(panel.violation_messages());
    EXPECT_EQ(panel.commands_total(), kInit.size());
    EXPECT_EQ(panel.reset_release_time(), sim::ms(200));
    EXPECT_EQ(panel.first_command_after_reset(), sim::ms(400) + Wire::kByte);

    // The release (the line was low from power-on), then every command with its data, stamped with the
    // last bit of its command byte.
    const std::vector<Panel::LogEntry> log = panel.log();
    ASSERT_EQ(log.size(), kInit.size() + 1);
    EXPECT_EQ(log[0].kind, Panel::LogEntry::Kind::ResetHigh);
    EXPECT_EQ(log[0].time, sim::ms(200));
    Tick t = sim::ms(400);
    for (std::size_t i = 0; i < kInit.size(); ++i) {
        const Panel::LogEntry& e = log[i + 1];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.kind, Panel::LogEntry::Kind::Command);
        EXPECT_EQ(e.command, kInit[i].code);
        EXPECT_EQ(e.time, t + Wire::kByte);
        EXPECT_EQ(e.data_bytes, kInit[i].data.size());
        EXPECT_EQ(std::vector<uint8_t>(e.bytes().begin(), e.bytes().end()), kInit[i].data);
        t += Wire::kByte * (1 + kInit[i].data.size());
    }
    EXPECT_EQ(panel.last_command_time(), t);
}

// Orientation values and address offsets as the firmware uses them; `place` gives the physical
// (column, row) at which the pixel at (x, y) of the firmware's 240 x 240 picture must appear.
struct Orientation {
    uint8_t madctl;
    unsigned xoffset, yoffset;
    std::function<std::pair<int, int>(int, int)> place;
};

const Orientation kOrientations[] = {
    {0x00, 0, 0,
     [](int x, int y) {
         return std::pair{x, y};
     }},
    {0x60, 0, 0,
     [](int x, int y) {
         return std::pair{239 - y, x};
     }}, // rotated a quarter turn
    {0xC0, 0, 80,
     [](int x, int y) {
         return std::pair{239 - x, 239 - y};
     }}, // half turn
    {0xA0, 80, 0,
     [](int x, int y) {
         return std::pair{y, 239 - x};
     }}, // three quarters
};

TEST(PanelModel, EveryOrientationPutsThePictureOnTheGlass) {
    for (const Orientation& o : kOrientations) {
        SCOPED_TRACE(o.madctl);
        Panel panel;
        Wire w{panel};
        boot(w);
        w.cmd(0x36, {o.madctl});

        // Full frame, each pixel carrying its own position.
        w.window(o.xoffset, o.yoffset, 239 + o.xoffset, 239 + o.yoffset);
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 240; ++x)
                w.pixel(static_cast<uint16_t>(y * 240 + x));
        // Then a 2 x 2 window at (10, 20).
        w.window(10 + o.xoffset, 20 + o.yoffset, 11 + o.xoffset, 21 + o.yoffset);
        const uint16_t small[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
        for (uint16_t v : small)
            w.pixel(v);
        EXPECT_EQ(panel.violations(), 0u) << ::testing::PrintToString(panel.violation_messages());

        int wrong = 0;
        for (int y = 0; y < 240; ++y) {
            for (int x = 0; x < 240; ++x) {
                const bool in_small = x >= 10 && x <= 11 && y >= 20 && y <= 21;
                const uint16_t want =
                    in_small ? small[(y - 20) * 2 + (x - 10)] : static_cast<uint16_t>(y * 240 + x);
                const auto [c, r] = o.place(x, y);
                wrong += panel.memory_pixel(c, r) != want;
                if (x == 0 && y == 0) {
                    EXPECT_EQ(panel.glass_rgb(c, r), Panel::rgb565_to_rgb888(want));
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        int touched = 0; // memory rows below the glass stay as they were
        for (int r = 240; r < 320; ++r)
            for (int c = 0; c < 240; ++c)
                touched += panel.memory_pixel(c, r) != 0;
        EXPECT_EQ(touched, 0);
    }
}

TEST(PanelModel, GlassShowsTrueColoursWithInversionOnAndInvertedWithout) {
    struct Case {
        bool inversion;
        uint16_t memory;
        uint32_t shown;
    };
    const Case cases[] = {
        {true, 0xF800, 0xFF0000},  {true, 0x001F, 0x0000FF},  {true, 0x8430, 0x848684},
        {true, 0xFFFF, 0xFFFFFF},  {false, 0xF800, 0x00FFFF}, {false, 0xFFFF, 0x000000},
        {false, 0x0000, 0xFFFFFF},
    };
    Panel panel;
    Wire w{panel};
    boot(w);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memory);
        w.cmd(c.inversion ? 0x21 : 0x20);
        w.window(3, 4, 3, 4);
        w.pixel(c.memory);
        EXPECT_EQ(panel.glass_rgb(3, 4), c.shown);
        const Panel::Glass& g = panel.glass(); // cached picture follows every change
        const std::size_t o = (4 * 240 + 3) * 3;
        EXPECT_EQ((uint32_t{g[o]} << 16) | (uint32_t{g[o + 1]} << 8) | g[o + 2], c.shown);
    }
    // A pixel between two looks at the glass, with no command in between.
    w.window(5, 6, 6, 6);
    w.pixel(0xF800);
    EXPECT_EQ(panel.glass()[(6 * 240 + 5) * 3 + 0], 0x00); // inversion is off: red shows as cyan
    w.pixel(0xF800);
    EXPECT_EQ(panel.glass()[(6 * 240 + 6) * 3 + 0], 0x00);
    EXPECT_EQ(panel.glass()[(6 * 240 + 6) * 3 + 1], 0xFF);

    auto all_black = [&] {
        for (uint8_t v : panel.glass())
            if (v != 0) return false;
        return true;
    };
    EXPECT_FALSE(all_black());
    w.cmd(0x28);
    EXPECT_TRUE(all_black());
    w.cmd(0x29);
    EXPECT_FALSE(all_black());
    w.cmd(0x10);
    EXPECT_TRUE(all_black());
}

TEST(PanelModel, DataCommandChangeWhileAByteIsInFlightIsAViolation) {
    // Two data bytes: A queued at T and shifted out by T + 16, B queued at T + 2 (waiting behind A) and out
    // by T + 32. The line then goes low at T + change; the bytes still in flight take the new level.
    struct Case {
        Tick change;
        uint64_t violations;
        uint64_t commands; // bytes taken as commands
    };
    const Case cases[] = {{40, 0, 0}, {32, 0, 0}, {20, 1, 1}, {10, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        Panel panel;
        Wire w{panel};
        boot(w);
        w.cmd(0xB7);
        const uint64_t before = panel.commands_total();
        const Tick T = w.t;
        w.level(true);
        auto a = [&] { panel.spi_byte(0x35, T, T + 16); };
        auto b = [&] { panel.spi_byte(0x36, T + 2, T + 32); };
        if (c.change >= 32) a(), b();
        if (c.change >= 16 && c.change < 32) a();
        panel.dc_line(false, T + c.change);
        if (c.change < 16) a();
        if (c.change < 32) b();
        EXPECT_EQ(panel.dc_violations(), c.violations);
        EXPECT_EQ(panel.violations(), c.violations);
        EXPECT_EQ(panel.commands_total() - before, c.commands);
        if (c.violations > 0) {
            ASSERT_FALSE(panel.violation_messages().empty());
            EXPECT_NE(panel.violation_messages()[0].find("data/command"), std::string::npos);
        }
    }
}

TEST(PanelModel, CallsOutOfTimeOrderAreRejected) {
    Panel panel;
    panel.reset_line(true, 100);
    EXPECT_THROW(panel.spi_byte(0x29, 50, 90), std::logic_error); // last bit before the line change
    panel.spi_byte(0x29, 200, 216);
    EXPECT_THROW(panel.dc_line(true, 210), std::logic_error); // change before a byte already delivered
    EXPECT_THROW(panel.spi_byte(0x29, 220, 200), std::logic_error);
}

TEST(PanelModel, ResetTimingViolations) {
    struct Case {
        const char* name;
        Tick pulse, wait;
        uint8_t command;
        uint64_t violations;
    };
    const Case cases[] = {
        {"long pulse, long wait", sim::ms(200), sim::ms(200), 0x29, 0},
        {"command 4.9 ms after release", sim::ms(200), sim::ms(4.9), 0x29, 1},
        {"command 5 ms after release", sim::ms(200), sim::ms(5), 0x29, 0},
        {"pulse of 5 us", sim::us(5), sim::ms(200), 0x29, 1},
        {"pulse of 10 us", sim::us(10), sim::ms(200), 0x29, 0},
        {"sleep out 100 ms after release", sim::ms(200), sim::ms(100), 0x11, 1},
        {"sleep out 120 ms after release", sim::ms(200), sim::ms(120), 0x11, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panel panel;
        panel.reset_line(true, sim::ms(1)); // out of the power-on reset, still asleep
        Wire w{panel};
        w.t = sim::ms(10);
        w.reset(c.pulse, c.wait);
        w.cmd(c.command);
        EXPECT_EQ(panel.reset_violations(), c.violations)
            << ::testing::PrintToString(panel.violation_messages());
        EXPECT_EQ(panel.violations(), c.violations);
        EXPECT_EQ(panel.violation_messages().size(), c.violations);
    }

    // Bytes while held in reset (the power-on level) are counted and dropped.
    Panel panel;
    Wire w{panel};
    w.cmd(0x29);
    EXPECT_EQ(panel.reset_violations(), 1u);
    EXPECT_FALSE(panel.display_on());
    EXPECT_EQ(panel.commands_total(), 0u);

    // A reset of an awake controller takes 120 ms to complete.
    boot(w);
    const uint64_t before = panel.reset_violations();
    w.reset(sim::ms(1), sim::ms(100));
    w.cmd(0x29);
    EXPECT_EQ(panel.reset_violations() - before, 1u);
}

TEST(PanelModel, PixelsBeyondTheWindowOrTheMemoryAreDroppedAndCounted) {
    struct Case {
        const char* name;
        uint8_t madctl;
        unsigned x0, y0, x1, y1;
        int pixels;
        uint64_t violations;
        std::vector<std::pair<int, int>> written; // physical places of the stored pixels, in order
    };
    const Case cases[] = {
        {"window filled exactly", 0x00, 5, 5, 6, 6, 4, 0, {{5, 5}, {6, 5}, {5, 6}, {6, 6}}},
        {"one pixel too many", 0x00, 5, 5, 6, 6, 5, 1, {{5, 5}, {6, 5}, {5, 6}, {6, 6}}},
        {"rows past the memory", 0x00, 7, 318, 7, 321, 4, 2, {{7, 318}, {7, 319}}},
        {"columns past the memory", 0x00, 238, 0, 241, 0, 4, 2, {{238, 0}, {239, 0}}},
        {"exchanged: column address 319 exists", 0x20, 318, 0, 320, 0, 3, 1, {{0, 318}, {0, 319}}},
        {"start after end", 0x00, 9, 0, 8, 0, 2, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panel panel;
        Wire w{panel};
        boot(w);
        w.cmd(0x36, {c.madctl});
        w.window(c.x0, c.y0, c.x1, c.y1);
        for (int i = 0; i < c.pixels; ++i)
            w.pixel(static_cast<uint16_t>(0x1000 + i));
        EXPECT_EQ(panel.window_violations(), c.violations);
        EXPECT_EQ(panel.violations(), c.violations);
        EXPECT_EQ(panel.pixels_total(), static_cast<uint64_t>(c.pixels));
        std::vector<std::pair<int, int>> written;
        for (uint16_t v = 0x1000; v < 0x1000 + c.pixels; ++v)
            for (int r = 0; r < 320; ++r)
                for (int col = 0; col < 240; ++col)
                    if (panel.memory_pixel(col, r) == v) written.emplace_back(col, r);
        EXPECT_EQ(written, c.written);
    }
}

// A link that hands its bytes over a run at a time (spi_bytes, as the SPI model does, never across a
// line change) leaves the panel exactly as one byte at a time does.
TEST(PanelModel, BytesInRunsActAsBytesOneByOne) {
    struct Event {
        bool line; // a data/command change (level) or a byte
        bool level;
        uint8_t value;
        Tick queued, last_bit;
    };
    // Pixels into windows in every orientation, past the memory, past a full window, a run that ends
    // inside a pixel, a data/command change while a byte is on the wire, bytes before the reset ends.
    std::vector<Event> ev;
    Tick t = sim::ms(201); // 1 ms after the reset ends: the first bytes come before the controller is ready
    bool dc = false;
    auto byte = [&](bool d, uint8_t v, Tick queued_early = 0) {
        if (d != dc) ev.push_back({true, d, 0, t, t});
        dc = d;
        ev.push_back({false, d, v, t - queued_early, t + 16});
        t += 16;
    };
    auto cmd = [&](uint8_t c, std::initializer_list<uint8_t> data) {
        byte(false, c);
        for (uint8_t v : data)
            byte(true, v);
    };
    for (const InitCommand& c : kInit) {
        byte(false, c.code);
        for (uint8_t d : c.data)
            byte(true, d);
    }
    uint16_t colour = 0x1234;
    for (uint8_t madctl : {0x00, 0x60, 0xC0, 0xA0, 0x20}) {
        cmd(0x36, {madctl});
        cmd(0x2A, {0, 230, 0, 245});
        cmd(0x2B, {1, 60, 1, 70});
        cmd(0x2C, {});
        for (int i = 0; i < 16 * 11 + 7; ++i, colour = static_cast<uint16_t>(colour * 5 + 3)) {
            byte(true, static_cast<uint8_t>(colour >> 8));
            byte(true, static_cast<uint8_t>(colour));
        }
        byte(true, 0xAB); // half a pixel, completed by nothing: the next command ends it
    }
    cmd(0x2C, {0x12, 0x34, 0x56});
    byte(false, 0x2A, 40); // queued before the line went to command: a violation
    byte(true, 0x9A);

    auto replay = [&](std::size_t chunk) {
        auto panel = std::make_unique<Panel>();
        panel->reset_line(false, 0);
        panel->reset_line(true, sim::ms(200));
        std::vector<sim::LinkByte> run;
        auto flush = [&] {
            if (chunk == 0)
                for (const sim::LinkByte& lb : run)
                    panel->spi_byte(lb.value, lb.queued, lb.last_bit);
            else
                for (std::size_t i = 0; i < run.size(); i += chunk)
                    panel->spi_bytes(std::span(run).subspan(i, std::min(chunk, run.size() - i)));
            run.clear();
        };
        for (const Event& e : ev) {
            if (e.line) {
                flush();
                panel->dc_line(e.level, e.queued);
            } else {
                run.push_back({e.queued, e.last_bit, e.value});
            }
        }
        flush();
        return panel;
    };
    const auto one = replay(0);
    for (std::size_t chunk : {1, 2, 3, 7, 48, 4096}) {
        SCOPED_TRACE(chunk);
        const auto p = replay(chunk);
        EXPECT_EQ(p->bytes_total(), one->bytes_total());
        EXPECT_EQ(p->pixels_total(), one->pixels_total());
        EXPECT_EQ(p->commands_total(), one->commands_total());
        EXPECT_EQ(p->violation_messages(), one->violation_messages());
        for (auto kind : {Panel::Violation::DcChange, Panel::Violation::Reset, Panel::Violation::Window,
                          Panel::Violation::Format})
            EXPECT_EQ(p->violations(kind), one->violations(kind));
        ASSERT_EQ(p->log_size(), one->log_size());
        for (std::size_t i = 0; i < p->log_size(); ++i) {
            EXPECT_EQ(p->log_entry(i).command, one->log_entry(i).command);
            EXPECT_EQ(p->log_entry(i).data_bytes, one->log_entry(i).data_bytes);
            EXPECT_EQ(p->log_entry(i).time, one->log_entry(i).time);
        }
        bool same = true;
        for (int r = 0; r < Panel::kMemRows && same; ++r)
            for (int c = 0; c < Panel::kMemColumns && same; ++c)
                same = p->memory_pixel(c, r) == one->memory_pixel(c, r);
        EXPECT_TRUE(same);
        EXPECT_EQ(p->glass(), one->glass());
    }
    EXPECT_GT(one->window_violations(), 0u);
    EXPECT_GT(one->dc_violations(), 0u);
    EXPECT_GT(one->reset_violations(), 0u);
    EXPECT_GT(one->pixels_total(), 5u * 16 * 11);
}

TEST(PanelModel, LogIsABoundedRingWithPixelByteCounts) {
    Panel panel(4);
    Wire w{panel};
    w.reset(sim::ms(10), sim::ms(10));
    w.cmd(0x3A, {0x05});
    w.window(1, 2, 3, 4);
    for (int i = 0; i < 9; ++i)
        w.pixel(0x1234);
    w.cmd(0x29);

    // Kept: the two window commands, the memory write with its 18 pixel bytes, display on; the reset
    // release and the pixel format were overwritten.
    ASSERT_EQ(panel.log_size(), 4u);
    EXPECT_EQ(panel.log_dropped(), 2u);
    EXPECT_EQ(panel.log_entry(0).command, 0x2A);
    EXPECT_EQ(panel.log_entry(1).command, 0x2B);
    EXPECT_EQ(std::vector<uint8_t>(panel.log_entry(1).bytes().begin(), panel.log_entry(1).bytes().end()),
              (std::vector<uint8_t>{0, 2, 0, 4}));
    EXPECT_EQ(panel.log_entry(2).command, 0x2C);
    EXPECT_EQ(panel.log_entry(2).data_bytes, 18u);
    EXPECT_EQ(panel.log_entry(2).stored, 0u);
    EXPECT_EQ(panel.log_entry(3).command, 0x29);
    EXPECT_EQ(panel.log_entry(3).time, w.t);
    EXPECT_EQ(panel.commands_total(), 5u);
    EXPECT_EQ(panel.pixels_total(), 9u);

    panel.clear_log();
    EXPECT_EQ(panel.log_size(), 0u);
    w.cmd(0x28);
    ASSERT_EQ(panel.log_size(), 1u);
    EXPECT_EQ(panel.log_entry(0).command, 0x28);
    EXPECT_EQ(panel.commands_total(), 6u);
}

TEST(PanelModel, HardwareResetRestoresDefaultsButKeepsTheMemory) {
    Panel panel;
    Wire w{panel};
    boot(w);
    w.cmd(0x36, {0xA0});
    w.window(80, 0, 80, 0);
    w.pixel(0xF800);
    w.reset(sim::ms(1), sim::ms(200));
    EXPECT_TRUE(panel.asleep());
    EXPECT_FALSE(panel.display_on());
    EXPECT_FALSE(panel.inverted());
    EXPECT_EQ(panel.madctl(), Panel::kDefaultMadctl);
    EXPECT_EQ(panel.colmod(), Panel::kDefaultColmod);
    EXPECT_EQ(panel.window(), (Panel::Window{0, 239, 0, 319}));
    EXPECT_EQ(panel.memory_pixel(0, 239), 0xF800);
    EXPECT_EQ(panel.glass_rgb(0, 239), 0u);
    EXPECT_EQ(panel.first_command_after_reset(), sim::kNever);
    EXPECT_EQ(panel.violations(), 0u);
}

TEST(PngWriter, WritesAScaledImageThatReadsBack) {
    const uint8_t rgb[2 * 3] = {0xFF, 0x00, 0x00, 0x01, 0x02, 0x03};
    const std::string path = (std::filesystem::temp_directory_path() / "siggen_panel_png_test.png").string();
    std::string error;
    ASSERT_TRUE(sim::write_png_rgb(path, 2, 1, rgb, 3, &error)) << error;

    const auto image = support::read_png(path, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->width, 6);
    EXPECT_EQ(image->height, 3);
    const std::vector<uint8_t>& pixels = image->rgb;
    std::remove(path.c_str());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(pixels[(y * 6 + x) * 3 + k], rgb[(x / 3) * 3 + k]);

    EXPECT_FALSE(sim::write_png_rgb("/nonexistent-dir/x.png", 2, 1, rgb, 1, &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

} // namespace
