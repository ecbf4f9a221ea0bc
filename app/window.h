// The interactive window of siggen-sim and siggen-emu (SDL2): the panel at twice its size, the five keys as
// buttons and on the keyboard, a live scope of the DAC output and the PWM pin with the measured figures, and
// virtual time paced to the wall clock.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/run_outcome.h"
#include "app/script.h"
#include "sim/board/cpu_backend.h"

namespace sim::app {

// Geometry of the window's picture. It fits a 1280 x 720 screen; on a smaller one the window opens
// smaller, and a resized window shows all of it scaled (reduced by area averaging, so thin strokes such
// as minus signs stay), down to half its size.
constexpr int kWindowWidth = 1248;
constexpr int kWindowHeight = 640;
constexpr int kWindowPanelX = 16; // the panel's glass, every pixel drawn 2 x 2
constexpr int kWindowPanelY = 16;
constexpr int kWindowPanelScale = 2;

// The shortest a key stays pressed, or released between two presses, when the user types it in the
// window (virtual time). The firmware samples the keys every 20 ms and takes a level after two samples,
// so a level must last 40 ms to be seen, a little more whatever the phase of the scan and the latency
// of its interrupt: 60 ms is seen at every phase.
constexpr Tick kMinKeyHold = 60 * 48'000;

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
    // Timescale of the VCD captures the steps write.
    std::string vcd_timescale = "10ns";
    // Each file as soon as it is whole (StepRunnerOptions::on_written).
    std::function<void(const std::filesystem::path&)> on_written;
    // The bytes USART1 sends (StepRunnerOptions).
    std::string uart_file;
    bool uart_stderr = false;
};

// Runs the window, with the firmware on `cpu`, until the user closes it, the steps are done, or SIGINT or
// SIGTERM arrives. The outcome's status is Usage when there is no display to open it on (said on
// stderr; nothing is simulated then), WriteFailed when a step or --window-shot cannot write its file.
// A window screenshot (F12 or S) that cannot be saved is shown in the status line; the session goes on.
RunOutcome run_window(const WindowOptions& options, CpuBackend& cpu);

} // namespace sim::app
