// Key event engine: sampled levels in, events out, scan by scan.
#include "button.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr uint8_t ANY = 0xFF; // logged by a handler attached to every slot at once

struct Logged {
    int scan;
    uint8_t event;
    bool operator==(const Logged&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Logged& e) {
    static const char* const names[] = {"DOWM",      "UP",        "DOUBLE",        "LONG",
                                        "LONG_FREE", "CONTINUOS", "CONTINUOS_FREE"};
    os << '{' << e.scan << ' ';
    if (e.event < 7)
        os << names[e.event];
    else
        os << "ANY";
    return os << '}';
}

// Level timeline, one sample per scan: Levels{}.hi(2).lo(20).
struct Levels {
    std::vector<uint8_t> v;
    Levels& hi(int n) { return add(1, n); }
    Levels& lo(int n) { return add(0, n); }
    Levels& add(uint8_t level, int n) {
        v.insert(v.end(), static_cast<size_t>(n), level);
        return *this;
    }
};

// Expected event log: Events{}.at(3, BUTTON_UP, BUTTON_DOWM).each(50, 300, BUTTON_LONG).
struct Events {
    std::vector<Logged> v;
    Events& at(int scan, uint8_t a) {
        v.push_back({scan, a});
        return *this;
    }
    Events& at(int scan, uint8_t a, uint8_t b) { return at(scan, a).at(scan, b); }
    Events& each(int from, int to, uint8_t e) {
        for (int s = from; s <= to; ++s)
            at(s, e);
        return *this;
    }
};

enum class Attach { Each, All, AppOnly, Above7 };

struct Case {
    const char* name;
    Levels levels;
    Events expected;
    uint8_t final_event = NONE_TRIGGER; // Get_Button_Event after the last scan
    Attach attach = Attach::Each;
    uint8_t level_at_registration = 0;
    std::string key_name = "KEY";
    int reregister_before_scan = -1; // Button_Create again on the live record
};

// Every record reads the same level; the logging handlers keep only the events of the record under test.
uint8_t g_level;
int g_reads;
int g_scan;
const Button_t* g_current;
std::vector<Logged> g_log;

uint8_t Read_Level() {
    ++g_reads;
    return g_level;
}

uint8_t Read_Level_Inverted() {
    ++g_reads;
    return g_level ^ 1;
}

template <uint8_t E> void Log_Event(void* btn) {
    if (btn == g_current) g_log.push_back({g_scan, E});
}

void Sentinel(void*) {}

// The scan-to-scan state of a record, for comparing a key with its handler-less twin.
std::string State_Of(const Button_t& b) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "state %u last %u level %u event %u cycle %u timer %u debounce %u long %u", b.Button_State,
                  b.Button_Last_State, b.Button_Last_Level, b.Button_Trigger_Event, b.Button_Cycle,
                  b.Timer_Count, b.Debounce_Time, b.Long_Time);
    return text;
}

const std::string kName40 = "0123456789abcdefghijABCDEFGHIJklmnopqrst";

} // namespace

TEST(Button, EventsFromLevelTimelines) {
    const std::vector<Case> cases = {
        // A lone pressed sample is never accepted, but its count stays: the next lone sample, 100
        // scans later, is accepted at once as a press.
        {"single sample, then a lone sample", Levels{}.hi(1).lo(100).hi(1).lo(20),
         Events{}.at(103, BUTTON_UP, BUTTON_DOWM), BUTTON_DOWM},
        {"press of 2", Levels{}.hi(2).lo(20), Events{}.at(3, BUTTON_UP, BUTTON_DOWM), BUTTON_DOWM},
        {"press of 49", Levels{}.hi(49).lo(20), Events{}.at(50, BUTTON_UP, BUTTON_DOWM), BUTTON_DOWM},
        {"press of 50", Levels{}.hi(50).lo(20),
         Events{}.at(50, BUTTON_LONG).at(51, BUTTON_UP, BUTTON_LONG_FREE), BUTTON_LONG},
        {"hold of 300, no gap past Long_Time 255", Levels{}.hi(300).lo(5),
         Events{}.each(50, 300, BUTTON_LONG).at(301, BUTTON_UP, BUTTON_LONG_FREE), BUTTON_LONG},
        // First click raised on scan 3; second press accepted on scan 18 = 3 + 15.
        {"second press accepted on the 15th scan", Levels{}.hi(2).lo(15).hi(3).lo(20),
         Events{}.at(3, BUTTON_UP, BUTTON_DOWM).at(21, BUTTON_UP, BUTTON_DOUBLE), BUTTON_DOUBLE},
        {"second press accepted on the 16th scan", Levels{}.hi(2).lo(16).hi(3).lo(20),
         Events{}.at(3, BUTTON_UP, BUTTON_DOWM).at(22, BUTTON_UP, BUTTON_DOWM), BUTTON_DOWM},
        {"fast series: every second click is a double",
         Levels{}.hi(2).lo(3).hi(2).lo(3).hi(2).lo(3).hi(2).lo(20),
         Events{}
             .at(3, BUTTON_UP, BUTTON_DOWM)
             .at(8, BUTTON_UP, BUTTON_DOUBLE)
             .at(13, BUTTON_UP, BUTTON_DOWM)
             .at(18, BUTTON_UP, BUTTON_DOUBLE),
         BUTTON_DOUBLE},
        {"click, then a long press in the window", Levels{}.hi(2).lo(5).hi(60).lo(10),
         Events{}.at(3, BUTTON_UP, BUTTON_DOWM).each(57, 67, BUTTON_LONG).at(68, BUTTON_UP, BUTTON_LONG_FREE),
         BUTTON_LONG},
        // The double press's second press held the debounced level for 40 scans; the next press
        // starts from 40 and is long from its scan 10.
        {"Long_Time carried over a double press", Levels{}.hi(2).lo(5).hi(40).lo(30).hi(20).lo(10),
         Events{}
             .at(3, BUTTON_UP, BUTTON_DOWM)
             .at(48, BUTTON_UP, BUTTON_DOUBLE)
             .each(87, 97, BUTTON_LONG)
             .at(98, BUTTON_UP, BUTTON_LONG_FREE),
         BUTTON_LONG},
        {"one handler on every slot", Levels{}.hi(2).lo(20).hi(55).lo(5),
         Events{}.at(3, ANY, ANY).each(72, 77, ANY).at(78, ANY, ANY), BUTTON_LONG, Attach::All},
        // Click, double, long (starting from the double's carried Long_Time of 2): only the press and
        // long handlers are attached, as the application does.
        {"press and long handlers only", Levels{}.hi(2).lo(2).hi(2).lo(20).hi(51).lo(5),
         Events{}.at(3, BUTTON_DOWM).each(74, 77, BUTTON_LONG), BUTTON_LONG, Attach::AppOnly},
        {"name of 5", Levels{}.lo(3), Events{}, NONE_TRIGGER, Attach::Each, 0, "MENU1"},
        {"name of 32", Levels{}.lo(3), Events{}, NONE_TRIGGER, Attach::Each, 0, kName40.substr(0, 32)},
        {"name of 40", Levels{}.lo(3), Events{}, NONE_TRIGGER, Attach::Each, 0, kName40},
        // Held at registration: the release is taken silently, then the key works as usual.
        {"pressed while registered", Levels{}.hi(10).lo(10).hi(2).lo(20).hi(55).lo(5),
         Events{}
             .at(23, BUTTON_UP, BUTTON_DOWM)
             .each(92, 97, BUTTON_LONG)
             .at(98, BUTTON_UP, BUTTON_LONG_FREE),
         BUTTON_LONG, Attach::Each, 1},
        {"attach above 7 stores nothing", Levels{}.hi(2).lo(20).hi(55).lo(5), Events{}, BUTTON_LONG,
         Attach::Above7},
        // Registered again mid-press with another reader and name: the live record carries on.
        {"registered twice", Levels{}.hi(3).lo(20), Events{}.at(4, BUTTON_UP, BUTTON_DOWM), BUTTON_DOWM,
         Attach::Each, 0, "KEY", 2},
    };

    // A list closed into a loop would hang the scan and the registration walk: end the process instead.
    alarm(60);

    static Button_t pool[2 * 20];
    ASSERT_LE(2 * cases.size(), std::size(pool));
    size_t used = 0;
    int registered = 0;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Button_t& key = pool[used++];
        Button_t& bare = pool[used++]; // same levels, no handlers

        g_level = c.level_at_registration;
        g_current = &key;
        g_log.clear();
        g_reads = 0;
        Button_Create(c.key_name.c_str(), &key, Read_Level, 1);
        Button_Create("BARE", &bare, Read_Level, 1);
        registered += 2;
        EXPECT_EQ(g_reads, 2); // each registration reads the level once

        EXPECT_EQ(Get_Button_Event(&key), NONE_TRIGGER);
        EXPECT_EQ(key.Button_State, NONE_TRIGGER);
        EXPECT_EQ(key.Button_Last_State, NONE_TRIGGER);
        EXPECT_EQ(key.Button_Trigger_Level, 1);
        EXPECT_EQ(key.Button_Last_Level, c.level_at_registration);
        EXPECT_EQ(bare.Next, &key); // linked at the head

        char want[BTN_NAME_MAX] = {};
        std::memcpy(want, c.key_name.data(), std::min<size_t>(c.key_name.size(), BTN_NAME_MAX));
        EXPECT_EQ(std::memcmp(key.Name, want, BTN_NAME_MAX), 0) << std::string(key.Name, BTN_NAME_MAX);

        const Button_CallBack each[] = {Log_Event<BUTTON_DOWM>,          Log_Event<BUTTON_UP>,
                                        Log_Event<BUTTON_DOUBLE>,        Log_Event<BUTTON_LONG>,
                                        Log_Event<BUTTON_LONG_FREE>,     Log_Event<BUTTON_CONTINUOS>,
                                        Log_Event<BUTTON_CONTINUOS_FREE>};
        switch (c.attach) {
        case Attach::Each:
            for (uint8_t e = 0; e < 7; ++e)
                Button_Attach(&key, static_cast<Button_Event>(e), each[e]);
            break;
        case Attach::All:
            key.CallBack_Function[BUTTON_ALL_RIGGER] = Sentinel;
            Button_Attach(&key, BUTTON_ALL_RIGGER, Log_Event<ANY>);
            for (int e = 0; e < 7; ++e)
                EXPECT_EQ(key.CallBack_Function[e], Log_Event<ANY>) << e;
            EXPECT_EQ(key.CallBack_Function[BUTTON_ALL_RIGGER], Sentinel);
            break;
        case Attach::AppOnly:
            Button_Attach(&key, BUTTON_ALL_RIGGER, Log_Event<ANY>);
            Button_Attach(&key, BUTTON_ALL_RIGGER, nullptr);
            Button_Attach(&key, BUTTON_DOWM, Log_Event<ANY>);
            Button_Attach(&key, BUTTON_DOWM, Log_Event<BUTTON_DOWM>); // replaces
            Button_Attach(&key, BUTTON_LONG, Log_Event<BUTTON_LONG>);
            break;
        case Attach::Above7: {
            Button_t before;
            std::memcpy(&before, &key, sizeof key);
            for (int e : {8, 9, 15, 255})
                Button_Attach(&key, static_cast<Button_Event>(e), Log_Event<ANY>);
            EXPECT_EQ(std::memcmp(&before, &key, sizeof key), 0);
            break;
        }
        }

        for (size_t i = 0; i < c.levels.v.size(); ++i) {
            g_scan = static_cast<int>(i);
            g_level = c.levels.v[i];
            if (g_scan == c.reregister_before_scan) {
                Button_Create("OTHER", &key, Read_Level_Inverted, 0);
                EXPECT_EQ(std::strncmp(key.Name, c.key_name.c_str(), BTN_NAME_MAX), 0);
                EXPECT_EQ(key.Read_Button_Level, Read_Level);
            }
            g_reads = 0;
            Button_Process();
            // Every record is stepped once per scan; between scans the debounce count is 0 or 1 and the
            // repeat divider 0; handlers change nothing in the state machine. On a violation, report
            // the scan and go on with the next case.
            const std::string state = State_Of(key);
            if (g_reads != registered || key.Debounce_Time > 1 || key.Button_Cycle != 0 ||
                state != State_Of(bare)) {
                ADD_FAILURE() << "scan " << i << ": " << g_reads << " of " << registered
                              << " records read\n  key  " << state << "\n  bare " << State_Of(bare);
                break;
            }
        }

        EXPECT_EQ(g_log, c.expected.v);
        EXPECT_EQ(Get_Button_Event(&key), c.final_event);
    }
    alarm(0);
}

// The list runs from the most recently registered key back to the first.
TEST(Button, ScanStepsNewestKeyFirst) {
    static Button_t first, second;
    static uint8_t level;
    static std::vector<const void*> order;
    auto read = []() -> uint8_t { return level; };
    auto note = [](void* btn) { order.push_back(btn); };

    level = 0;
    Button_Create("FIRST", &first, read, 1);
    Button_Create("SECOND", &second, read, 1);
    Button_Attach(&first, BUTTON_DOWM, note);
    Button_Attach(&second, BUTTON_DOWM, note);

    for (uint8_t l : {1, 1, 0, 0}) {
        level = l;
        Button_Process();
    }
    EXPECT_EQ(order, (std::vector<const void*>{&second, &first}));
}
