// Debounced key event engine.
//
// Each key is a Button_t record registered with a level reader and the level that means pressed.
// Button_Process() is called once per scan tick (20 ms here); every time in the engine is counted in
// scan ticks. The engine turns the sampled levels into click, double-click, long-press and release
// events and calls the handler attached to each event, inside the scan.
#ifndef BUTTON_H
#define BUTTON_H

#include <cstdint>

#define BTN_NAME_MAX 32 // size of Name and the limit of the name copy

#define BUTTON_DEBOUNCE_TIME 2 // differing samples needed to accept a level change
#define BUTTON_DOUBLE_TIME 15  // double-press window in scans (300 ms)
#define BUTTON_LONG_TIME 50    // scans held until a press is long (1000 ms)
#define BUTTON_LONG_CYCLE 1    // the long event repeats every this many scans

#define BUTTON_CONTINUOS_CYCLE 1

// Variant switches. Only the variant with all three off is built.
#define CONTINUOS_TRIGGER 0
#define SINGLE_AND_DOUBLE_TRIGGER 0
#define LONG_FREE_TRIGGER 0

// Event codes; the same values serve as the key's state codes.
enum Button_Event : uint8_t {
    BUTTON_DOWM = 0,           // click, raised on release / state: pressed
    BUTTON_UP = 1,             // accepted release / state: just released
    BUTTON_DOUBLE = 2,         // second click of a double press / state: waiting for a second press
    BUTTON_LONG = 3,           // long press, raised on every scan while held
    BUTTON_LONG_FREE = 4,      // release after a long press
    BUTTON_CONTINUOS = 5,      // slot only, never raised
    BUTTON_CONTINUOS_FREE = 6, // slot only, never raised
    BUTTON_ALL_RIGGER = 7,     // Button_Attach only: every event
    number_of_event = 8,       // number of handler slots
    NONE_TRIGGER = 9           // no event yet / state: idle
};

typedef void (*Button_CallBack)(void*);

typedef struct button {
    uint8_t (*Read_Button_Level)(void);
    char Name[BTN_NAME_MAX];

    uint8_t Button_State : 4;
    uint8_t Button_Last_State : 4;
    uint8_t Button_Trigger_Level : 2;
    uint8_t Button_Last_Level : 2;

    uint8_t Button_Trigger_Event;

    Button_CallBack CallBack_Function[number_of_event];

    uint8_t Button_Cycle;
    uint8_t Timer_Count;
    uint8_t Debounce_Time;
    uint8_t Long_Time;

    struct button* Next;
} Button_t;

// Raises an event of the record `btn` in scope: calls its handler, if one is attached.
#define TRIGGER_CB(event)                                                                                    \
    do {                                                                                                     \
        if (btn->CallBack_Function[event] != nullptr) btn->CallBack_Function[event](btn);                    \
    } while (0)

// Registers a key: clears and fills the record, then links it at the head of the scan list.
// The record's present level becomes its debounced level. A record already in the list is left as it
// is (neither re-initialised nor linked again).
void Button_Create(const char* name, Button_t* btn, uint8_t (*read_btn_level)(void),
                   uint8_t btn_trigger_level);

// Attaches a handler to one event slot, or to slots 0..6 for BUTTON_ALL_RIGGER. A null handler empties
// the slot. Event values above BUTTON_ALL_RIGGER are ignored.
void Button_Attach(Button_t* btn, Button_Event btn_event, Button_CallBack btn_callback);

// The last event recorded for the key (one byte read; safe from any context).
uint8_t Get_Button_Event(const Button_t* btn);

// One scan of every registered key, most recently registered first.
void Button_Process(void);

// The scan step of one key.
void Button_Cycle_Process(Button_t* btn);

// Diagnostic hooks: walk the list; neither produces output.
void Search_Button(void);
void Print_Btn_Info(Button_t* btn);

#endif
