// Heap for the C library on the chip: grows from the end of the static data (`end`, set by the
// linker script) and never into the stack reserve below the top of RAM.
#if !defined(SIM_HOST)

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {

// Linker-script symbols: only their addresses carry meaning.
extern uint8_t end;
extern uint8_t _estack;
extern uint8_t _Min_Stack_Size;

void* _sbrk(ptrdiff_t increment);

void* _sbrk(ptrdiff_t increment) {
    static uintptr_t heap_top = 0;

    const uintptr_t heap_start = reinterpret_cast<uintptr_t>(&end);
    const uintptr_t heap_limit =
        reinterpret_cast<uintptr_t>(&_estack) - reinterpret_cast<uintptr_t>(&_Min_Stack_Size);
    if (heap_top == 0) heap_top = heap_start;

    const uintptr_t previous = heap_top;
    const bool fits = increment >= 0 ? static_cast<uintptr_t>(increment) <= heap_limit - previous
                                     : 0u - static_cast<uintptr_t>(increment) <= previous - heap_start;
    if (!fits) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    heap_top = previous + static_cast<uintptr_t>(increment);
    return reinterpret_cast<void*>(previous);
}

} // extern "C"

#endif // !SIM_HOST
