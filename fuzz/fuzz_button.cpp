// Fuzz target: the key event engine with arbitrary level sequences on up to five keys.
//
// The engine's source is compiled into this file so that every input starts from an empty key list
// (records are never removed otherwise). Each input registers its keys with arbitrary names, trigger
// levels, starting levels and handler slots, then runs one scan per input step. After every scan:
// - every key is in a valid state, Debounce_Time is at most 1, Button_Cycle is 0, Long_Time below 255,
//   Timer_Count at most the double-press window;
// - the events of one key in one scan are one of the documented combinations, each handler gets its
//   own record, and the never-raised events stay silent;
// - a key that starts released and sees only the levels 0 and 1 follows, field by field and event by
//   event, a model of the documented tables.
// Input layout: [flags] then per key [config][attach][odd event][name length][name bytes...], then the
// scans: one byte per scan (bit k = level of key k), or with the raw flag one byte per key per scan.
#include "button.cpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kMaxKeys = 5;

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            __builtin_trap();                                                                                \
        }                                                                                                    \
    } while (0)

Button_t keys[kMaxKeys];
uint8_t level[kMaxKeys];
int reads[kMaxKeys];

template <int K> uint8_t read_level() {
    ++reads[K];
    return level[K];
}
uint8_t (*const readers[kMaxKeys])(void) = {read_level<0>, read_level<1>, read_level<2>, read_level<3>,
                                            read_level<4>};

// Events raised in the current scan, per key.
std::vector<uint8_t> raised[kMaxKeys];

int key_of(void* record) {
    for (int k = 0; k < kMaxKeys; ++k)
        if (record == &keys[k]) return k;
    return -1;
}

template <int E> void on_event(void* record) {
    const int k = key_of(record);
    FUZZ_CHECK(k >= 0); // the engine passes the key's own record
    raised[k].push_back(static_cast<uint8_t>(E));
}
const Button_CallBack handlers[number_of_event] = {on_event<0>, on_event<1>, on_event<2>, on_event<3>,
                                                   on_event<4>, on_event<5>, on_event<6>, on_event<7>};

// The documented tables for one key released at registration, levels 0 and 1 only.
struct Model {
    uint8_t state = NONE_TRIGGER, last_state = NONE_TRIGGER, event = NONE_TRIGGER;
    uint8_t trigger = 1, last_level = 0;
    uint8_t cycle = 0, timer = 0, debounce = 0, long_time = 0;
    std::vector<uint8_t> out;

    void scan(uint8_t sample) {
        out.clear();
        if (sample != last_level && ++debounce >= BUTTON_DEBOUNCE_TIME) {
            last_level = sample;
            debounce = 0;
            if (state == NONE_TRIGGER || state == BUTTON_DOUBLE) {
                state = BUTTON_DOWM;
            } else if (state == BUTTON_DOWM) {
                state = BUTTON_UP;
                out.push_back(BUTTON_UP);
            }
        }
        if (state == BUTTON_DOWM) {
            if (last_level == trigger) {
                event = BUTTON_DOWM;
                if (++long_time >= BUTTON_LONG_TIME) {
                    if (++cycle >= BUTTON_LONG_CYCLE) {
                        cycle = 0;
                        event = BUTTON_LONG;
                        out.push_back(BUTTON_LONG);
                    }
                    if (long_time == 255) long_time = BUTTON_LONG_TIME;
                }
            }
        } else if (state == BUTTON_UP) {
            if (event == BUTTON_DOWM) {
                if (timer <= BUTTON_DOUBLE_TIME && last_state == BUTTON_DOUBLE) {
                    event = BUTTON_DOUBLE;
                    out.push_back(BUTTON_DOUBLE);
                    state = last_state = NONE_TRIGGER;
                } else {
                    timer = 0;
                    long_time = 0;
                    out.push_back(BUTTON_DOWM);
                    state = last_state = BUTTON_DOUBLE;
                }
            } else if (event == BUTTON_LONG) {
                out.push_back(BUTTON_LONG_FREE);
                long_time = 0;
                state = NONE_TRIGGER;
                last_state = BUTTON_LONG;
            }
        } else if (state == BUTTON_DOUBLE) {
            if (++timer >= BUTTON_DOUBLE_TIME) state = last_state = NONE_TRIGGER;
        }
    }
};

bool is_allowed_combination(const std::vector<uint8_t>& e) {
    if (e.empty()) return true;
    if (e.size() == 1) return e[0] == BUTTON_LONG;
    return e.size() == 2 && e[0] == BUTTON_UP &&
           (e[1] == BUTTON_DOWM || e[1] == BUTTON_DOUBLE || e[1] == BUTTON_LONG_FREE);
}

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    Head_Button = nullptr;

    const uint8_t flags = in.byte();
    const int nkeys = 1 + flags % kMaxKeys;
    const bool raw = (flags & 0x80) != 0;   // arbitrary level bytes instead of 0 and 1
    const bool again = (flags & 0x40) != 0; // register the first key a second time

    Model model[kMaxKeys];
    bool modelled[kMaxKeys] = {};
    uint8_t attached[kMaxKeys] = {}; // bit e: slot e holds a handler

    for (int k = 0; k < nkeys; ++k) {
        const uint8_t config = in.byte();
        const uint8_t attach = in.byte();
        const uint8_t odd_event = in.byte();
        const size_t name_len = in.byte() % (BTN_NAME_MAX + 9);
        char name[BTN_NAME_MAX + 9] = {};
        for (size_t i = 0; i < name_len; ++i)
            name[i] = static_cast<char>(in.byte());

        const uint8_t trigger = config & 0x03;
        level[k] = raw ? in.byte() : static_cast<uint8_t>((config >> 2) & 1);
        reads[k] = 0;
        raised[k].clear();
        Button_Create(name, &keys[k], readers[k], trigger);
        FUZZ_CHECK(reads[k] == 1);
        FUZZ_CHECK(Head_Button == &keys[k]);

        Button_t& b = keys[k];
        FUZZ_CHECK(b.Button_State == NONE_TRIGGER && b.Button_Last_State == NONE_TRIGGER);
        FUZZ_CHECK(b.Button_Trigger_Event == NONE_TRIGGER && Get_Button_Event(&b) == NONE_TRIGGER);
        FUZZ_CHECK(b.Button_Trigger_Level == trigger && b.Button_Last_Level == (level[k] & 3));
        // The name: copied up to its terminator and zero-padded, or its first 32 bytes unterminated.
        size_t len = 0;
        while (name[len] != '\0')
            ++len;
        for (size_t i = 0; i < BTN_NAME_MAX; ++i)
            FUZZ_CHECK(b.Name[i] == (i < len ? name[i] : '\0'));

        // Handlers: the attach byte's bits name slots 0..6 (bit 7: every event at once); then one call
        // with an arbitrary event value, with or without a handler.
        if (attach & 0x80) {
            Button_Attach(&b, BUTTON_ALL_RIGGER, handlers[0]);
            for (int e = 0; e < BUTTON_ALL_RIGGER; ++e)
                Button_Attach(&b, static_cast<Button_Event>(e), handlers[e]);
            attached[k] = 0x7F;
        } else {
            for (int e = 0; e < BUTTON_ALL_RIGGER; ++e)
                if (attach & (1u << e)) {
                    Button_Attach(&b, static_cast<Button_Event>(e), handlers[e]);
                    attached[k] = static_cast<uint8_t>(attached[k] | (1u << e));
                }
        }
        FUZZ_CHECK(b.CallBack_Function[BUTTON_ALL_RIGGER] == nullptr);
        Button_t before;
        std::memcpy(&before, &b, sizeof b);
        const bool with_handler = (odd_event & 1) != 0;
        const uint8_t event = static_cast<uint8_t>(odd_event >> 1 | (odd_event & 0x80));
        Button_Attach(&b, static_cast<Button_Event>(event), with_handler ? handlers[event & 7] : nullptr);
        if (event > BUTTON_ALL_RIGGER) {
            FUZZ_CHECK(std::memcmp(&before, &b, sizeof b) == 0); // out of range: nothing changes
        } else if (event == BUTTON_ALL_RIGGER) {
            for (int e = 0; e < BUTTON_ALL_RIGGER; ++e)
                FUZZ_CHECK(b.CallBack_Function[e] == (with_handler ? handlers[7] : nullptr));
            FUZZ_CHECK(b.CallBack_Function[BUTTON_ALL_RIGGER] == nullptr);
            // One handler in every slot cannot tell the events apart: give each slot its own again.
            if (with_handler)
                for (int e = 0; e < BUTTON_ALL_RIGGER; ++e)
                    Button_Attach(&b, static_cast<Button_Event>(e), handlers[e]);
            attached[k] = with_handler ? 0x7F : 0;
        } else {
            attached[k] = static_cast<uint8_t>(with_handler ? attached[k] | (1u << event)
                                                            : attached[k] & ~(1u << event));
        }
        modelled[k] = !raw && trigger <= 1 && level[k] != trigger;
        model[k].trigger = trigger;
        model[k].last_level = level[k];
    }

    if (again) {
        Button_t before;
        std::memcpy(&before, &keys[0], sizeof before);
        Button_Create("again", &keys[0], readers[0], 1);
        FUZZ_CHECK(std::memcmp(&before, &keys[0], sizeof before) == 0);
    }
    // The list runs from the last registered key back to the first.
    {
        const Button_t* p = Head_Button;
        for (int k = nkeys - 1; k >= 0; --k) {
            FUZZ_CHECK(p == &keys[k]);
            p = p->Next;
        }
        FUZZ_CHECK(p == nullptr);
    }

    while (in.n > 0) {
        if (raw) {
            for (int k = 0; k < nkeys; ++k)
                level[k] = in.byte();
        } else {
            const uint8_t bits = in.byte();
            for (int k = 0; k < nkeys; ++k)
                level[k] = (bits >> k) & 1;
        }
        for (int k = 0; k < nkeys; ++k) {
            reads[k] = 0;
            raised[k].clear();
        }
        Button_Process();

        for (int k = 0; k < nkeys; ++k) {
            const Button_t& b = keys[k];
            FUZZ_CHECK(reads[k] == 1); // one sample per key per scan
            FUZZ_CHECK(b.Debounce_Time <= 1);
            FUZZ_CHECK(b.Button_Cycle == 0);
            FUZZ_CHECK(b.Long_Time < 255);
            FUZZ_CHECK(b.Timer_Count <= BUTTON_DOUBLE_TIME);
            FUZZ_CHECK(b.Button_State == NONE_TRIGGER || b.Button_State == BUTTON_DOWM ||
                       b.Button_State == BUTTON_DOUBLE); // BUTTON_UP is left within its scan
            FUZZ_CHECK(b.Button_Last_State == NONE_TRIGGER || b.Button_Last_State == BUTTON_DOUBLE ||
                       b.Button_Last_State == BUTTON_LONG);
            FUZZ_CHECK(b.Button_Trigger_Event == NONE_TRIGGER || b.Button_Trigger_Event == BUTTON_DOWM ||
                       b.Button_Trigger_Event == BUTTON_DOUBLE || b.Button_Trigger_Event == BUTTON_LONG);
            FUZZ_CHECK(b.Button_Last_Level == (b.Button_Last_Level & 3));
            for (uint8_t e : raised[k])
                FUZZ_CHECK(e != BUTTON_CONTINUOS && e != BUTTON_CONTINUOS_FREE && e != BUTTON_ALL_RIGGER);
            if (attached[k] == 0x7F) FUZZ_CHECK(is_allowed_combination(raised[k]));

            if (!modelled[k]) continue;
            if (level[k] > 1) {
                modelled[k] = false;
                continue;
            }
            Model& m = model[k];
            m.scan(level[k]);
            FUZZ_CHECK(b.Button_State == m.state);
            FUZZ_CHECK(b.Button_Last_State == m.last_state);
            FUZZ_CHECK(b.Button_Trigger_Event == m.event);
            FUZZ_CHECK(b.Button_Last_Level == m.last_level);
            FUZZ_CHECK(b.Debounce_Time == m.debounce);
            FUZZ_CHECK(b.Timer_Count == m.timer);
            FUZZ_CHECK(b.Long_Time == m.long_time);
            // Events reach exactly the slots that hold a handler, in the documented order.
            std::vector<uint8_t> want;
            for (uint8_t e : m.out)
                if (attached[k] & (1u << e)) want.push_back(e);
            FUZZ_CHECK(raised[k] == want);
        }
    }
    return 0;
}
