// Cost of one key scan with five registered keys, over a mix of levels: idle keys, clicks with contact
// bounce, a double click, long holds. Prints scans per second and nanoseconds per scan on this host.
#include "button.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "sim/board/board_facts.h"

namespace {

// One level script per key, replayed cyclically; one sample per scan.
std::vector<uint8_t> script[5];
uint32_t scan_no;
uint32_t events;

void Append(std::vector<uint8_t>& s, uint8_t level, int n) {
    s.insert(s.end(), static_cast<size_t>(n), level);
}

void Build_Scripts() {
    // Mostly idle, a click now and then.
    Append(script[0], 0, 400);
    Append(script[0], 1, 4);
    Append(script[0], 0, 596);
    // Clicks with a bounce on press and release.
    for (int i = 0; i < 5; ++i) {
        Append(script[1], 1, 1);
        Append(script[1], 0, 1);
        Append(script[1], 1, 5);
        Append(script[1], 0, 1);
        Append(script[1], 1, 1);
        Append(script[1], 0, 41);
    }
    Append(script[1], 0, 750);
    // A double click, then a long hold with repeats.
    Append(script[2], 1, 3);
    Append(script[2], 0, 5);
    Append(script[2], 1, 3);
    Append(script[2], 0, 60);
    Append(script[2], 1, 180);
    Append(script[2], 0, 749);
    // Held most of the time.
    Append(script[3], 1, 700);
    Append(script[3], 0, 300);
    // Never pressed.
    Append(script[4], 0, 1000);
}

template <int K> uint8_t Read_Key() {
    return script[K][scan_no % script[K].size()];
}

void Count(void*) {
    ++events;
}

Button_t keys[5];

} // namespace

int main() {
    Build_Scripts();
    uint8_t (*const readers[5])(void) = {Read_Key<0>, Read_Key<1>, Read_Key<2>, Read_Key<3>, Read_Key<4>};
    for (int k = 0; k < 5; ++k) {
        Button_Create(sim::facts::kKeys[static_cast<std::size_t>(k)].name, &keys[k], readers[k], 1);
        Button_Attach(&keys[k], BUTTON_DOWM, Count);
        Button_Attach(&keys[k], BUTTON_LONG, Count);
    }

    constexpr uint32_t warmup = 100000;
    constexpr uint32_t scans = 20000000;
    for (scan_no = 0; scan_no < warmup; ++scan_no)
        Button_Process();

    events = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (scan_no = 0; scan_no < scans; ++scan_no)
        Button_Process();
    const auto t1 = std::chrono::steady_clock::now();

    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    std::printf("five keys, %u scans, %u handler calls\n", scans, events);
    std::printf("%.3g scans/s, %.1f ns per scan (%.1f ns per key)\n", scans / seconds, seconds * 1e9 / scans,
                seconds * 1e9 / scans / 5);
    return 0;
}
