#include "button.h"

#include <cstring>

static_assert(CONTINUOS_TRIGGER == 0 && SINGLE_AND_DOUBLE_TRIGGER == 0 && LONG_FREE_TRIGGER == 0,
              "only the click / double / long engine is built");
static_assert(BUTTON_LONG_TIME < 0xFF, "Long_Time falls back to BUTTON_LONG_TIME at 255");

// First record of the scan list; null until the first key is registered.
// Registration runs in the main context while the scan interrupt is live. The interrupt may step the
// list between any two stores of Button_Create, so a record must be complete before it becomes
// reachable. The head is volatile so its store and the scan's load are real memory accesses, and a
// compiler barrier in Add_Button keeps every store to the record (Next last of them) ahead of the
// head store. The core is single-issue and an interrupt sees stores in program order, so no
// hardware barrier is needed.
static Button_t* volatile Head_Button = nullptr;

static char* StrnCopy(char* dst, const char* src, uint32_t n) {
    uint32_t i = 0;
    for (; i < n && src[i] != '\0'; ++i)
        dst[i] = src[i];
    for (; i < n; ++i)
        dst[i] = '\0';
    return dst;
}

static bool Button_Is_Linked(const Button_t* btn) {
    for (const Button_t* p = Head_Button; p != nullptr; p = p->Next)
        if (p == btn) return true;
    return false;
}

static void Add_Button(Button_t* btn) {
    btn->Next = Head_Button;
    __asm__ volatile("" ::: "memory"); // the record and its Next are stored before it is linked
    Head_Button = btn;
}

void Button_Create(const char* name, Button_t* btn, uint8_t (*read_btn_level)(void),
                   uint8_t btn_trigger_level) {
    // A linked record is live: the scan may step it at any moment, and linking it again would close
    // the list into a loop. It is kept as it is.
    if (Button_Is_Linked(btn)) return;

    memset(btn, 0, sizeof(*btn));
    StrnCopy(btn->Name, name, BTN_NAME_MAX);

    btn->Button_State = NONE_TRIGGER;
    btn->Button_Last_State = NONE_TRIGGER;
    btn->Button_Trigger_Event = NONE_TRIGGER;
    btn->Read_Button_Level = read_btn_level;
    btn->Button_Trigger_Level = btn_trigger_level & 0x03;
    btn->Button_Last_Level = btn->Read_Button_Level() & 0x03;
    btn->Debounce_Time = 0;

    Add_Button(btn);
    Print_Btn_Info(btn);
}

void Button_Attach(Button_t* btn, Button_Event btn_event, Button_CallBack btn_callback) {
    if (btn_event == BUTTON_ALL_RIGGER) {
        for (uint8_t i = 0; i < number_of_event - 1; i++)
            btn->CallBack_Function[i] = btn_callback;
    } else if (btn_event < BUTTON_ALL_RIGGER) {
        btn->CallBack_Function[btn_event] = btn_callback;
    }
}

uint8_t Get_Button_Event(const Button_t* btn) {
    return btn->Button_Trigger_Event;
}

void Button_Cycle_Process(Button_t* btn) {
    uint8_t current_level = btn->Read_Button_Level();

    // Debounce: the count of differing samples survives a return to the debounced level and is cleared
    // only when a change is accepted.
    if (current_level != btn->Button_Last_Level && ++btn->Debounce_Time >= BUTTON_DEBOUNCE_TIME) {
        btn->Button_Last_Level = current_level & 0x03;
        btn->Debounce_Time = 0;

        switch (btn->Button_State) {
        case NONE_TRIGGER:
        case BUTTON_DOUBLE:
            // Only a press leaves the waiting states. A key registered while pressed sees its release
            // first; it stays idle and from then on changes alternate press / release as they should.
            if (btn->Button_Last_Level == btn->Button_Trigger_Level) btn->Button_State = BUTTON_DOWM;
            break;
        case BUTTON_DOWM:
            btn->Button_State = BUTTON_UP;
            TRIGGER_CB(BUTTON_UP);
            break;
        default:
            break;
        }
    }

    switch (btn->Button_State) {
    case BUTTON_DOWM:
        if (btn->Button_Last_Level == btn->Button_Trigger_Level) {
            btn->Button_Trigger_Event = BUTTON_DOWM;
            if (++btn->Long_Time >= BUTTON_LONG_TIME) {
                if (++btn->Button_Cycle >= BUTTON_LONG_CYCLE) {
                    btn->Button_Cycle = 0;
                    btn->Button_Trigger_Event = BUTTON_LONG;
                    TRIGGER_CB(BUTTON_LONG);
                }
                if (btn->Long_Time == 0xFF) btn->Long_Time = BUTTON_LONG_TIME; // keep repeating, never wrap
            }
        }
        break;

    case BUTTON_UP:
        if (btn->Button_Trigger_Event == BUTTON_DOWM) {
            if (btn->Timer_Count <= BUTTON_DOUBLE_TIME && btn->Button_Last_State == BUTTON_DOUBLE) {
                // Second click within the window. Long_Time keeps this press's count.
                btn->Button_Trigger_Event = BUTTON_DOUBLE;
                TRIGGER_CB(BUTTON_DOUBLE);
                btn->Button_State = NONE_TRIGGER;
                btn->Button_Last_State = NONE_TRIGGER;
            } else {
                btn->Timer_Count = 0;
                btn->Long_Time = 0;
                TRIGGER_CB(BUTTON_DOWM);
                btn->Button_State = BUTTON_DOUBLE;
                btn->Button_Last_State = BUTTON_DOUBLE;
            }
        } else if (btn->Button_Trigger_Event == BUTTON_LONG) {
            TRIGGER_CB(BUTTON_LONG_FREE);
            btn->Long_Time = 0;
            btn->Button_State = NONE_TRIGGER;
            btn->Button_Last_State = BUTTON_LONG;
        } else {
            // No press was recorded: nothing to report, back to idle rather than stuck here.
            btn->Button_State = NONE_TRIGGER;
        }
        break;

    case BUTTON_DOUBLE:
        if (++btn->Timer_Count >= BUTTON_DOUBLE_TIME) {
            btn->Button_State = NONE_TRIGGER;
            btn->Button_Last_State = NONE_TRIGGER;
        }
        break;

    default:
        break;
    }
}

void Button_Process(void) {
    for (Button_t* btn = Head_Button; btn != nullptr; btn = btn->Next)
        Button_Cycle_Process(btn);
}

void Search_Button(void) {
    for (Button_t* btn = Head_Button; btn != nullptr; btn = btn->Next) {
    }
}

void Print_Btn_Info(Button_t* btn) {
    (void)btn;
    Search_Button();
}
