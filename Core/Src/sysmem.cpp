// Heap for the C library on the chip: grows from the end of the static data (`end`, set by the
// linker script) and never into the stack reserve below the top of RAM.
#if !defined(SIM_HOST)

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "chip_symbols.h"

extern "C" {

// The stack's reserve, set by the linker script (only its address carries meaning).
extern uint8_t _Min_Stack_Size;

uintptr_t heap_end = 0;

void* _sbrk(ptrdiff_t increment);

void* _sbrk(ptrdiff_t increment) {
    const uintptr_t heap_start = reinterpret_cast<uintptr_t>(&end);
    const uintptr_t heap_limit =
        reinterpret_cast<uintptr_t>(&_estack) - reinterpret_cast<uintptr_t>(&_Min_Stack_Size);
    if (heap_end == 0) heap_end = heap_start;

    const uintptr_t previous = heap_end;
    const bool fits = increment >= 0 ? static_cast<uintptr_t>(increment) <= heap_limit - previous
                                     : 0u - static_cast<uintptr_t>(increment) <= previous - heap_start;
    if (!fits) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    heap_end = previous + static_cast<uintptr_t>(increment);
    return reinterpret_cast<void*>(previous);
}

} // extern "C"

#endif // !SIM_HOST
