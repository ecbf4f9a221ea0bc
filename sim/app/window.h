// The interactive window of siggen-sim and siggen-emu (SDL2): the panel at twice its size, the five keys as
// buttons and on the keyboard, a live scope of the DAC output and the PWM pin with the measured figures, and
// virtual time paced to the wall clock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/app/script.h"
#include "sim/firmware/cpu_backend.h"

namespace sim::app {

// Geometry of the window's picture (a resized window scales all of it).
constexpr int kWindowWidth = 1488;
constexpr int kWindowHeight = 640;
constexpr int kWindowPanelX = 16; // the panel's glass, every pixel drawn 2 x 2
constexpr int kWindowPanelY = 16;
constexpr int kWindowPanelScale = 2;

struct WindowOptions {
    std::filesystem::path out_dir = "sim-out";
    int scale = 1;
    // Steps replayed in the window, in order and at the pace of the wall clock. Key steps reach the
    // board as keyboard events of the window (the keys 1 to 5), so they take the user's path; the
    // other steps write their files as in a scripted run. With steps, the window closes after the last.
    std::vector<Step> steps;
    // When not empty: the window's picture is saved to this file (below out_dir) before it closes.
    std::string shot;
    // The program's name, in the window's title and its messages.
    std::string program = "siggen-sim";
};

// Runs the window, with the firmware on `cpu`, until the user closes it (or the steps are done). Returns
// the exit status: 0, 2 when there is no display to open it on (nothing is simulated then), 3 when the
// firmware ends in its fatal stop, 1 when a step cannot write its file.
int run_window(const WindowOptions& options, CpuBackend& cpu);

} // namespace sim::app
