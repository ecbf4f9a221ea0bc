// The exit statuses of siggen-sim and siggen-emu, one list for both programs, their --help and the
// READMEs.
#pragma once

namespace sim::app {

enum class ExitStatus : int {
    Done = 0,
    WriteFailed = 1,   // a file could not be written (the message names it and the cause)
    Usage = 2,         // a bad option, step, key, duration or image, or no display for --window
    FatalStop = 3,     // the firmware ended in its fatal stop
    WindowClosed = 4,  // the window was closed before the last of its steps
    Killed = 5,        // the debugger killed the run (siggen-emu --gdb)
    Unmodelled = 70,   // the board met a register use it does not model (sim::fatal)
    Interrupted = 130, // SIGINT (Ctrl-C): stopped at once, captures closed at that virtual time
    Terminated = 143,  // SIGTERM: the same
    HungUp = 129,      // SIGHUP (the terminal closed): the same
};

constexpr int code(ExitStatus s) {
    return static_cast<int>(s);
}

// The list for --help, one status a line.
inline const char* exit_status_help() {
    return "Exit status:\n"
           "  0    done\n"
           "  1    a file could not be written\n"
           "  2    a bad option, step, key, duration or image, or no display for --window (nothing is\n"
           "       simulated then)\n"
           "  3    the firmware ended in its fatal stop\n"
           "  4    the window was closed before the last of its steps\n"
           "  5    the debugger killed the run (siggen-emu --gdb): the steps after it did not run\n"
           "  70   the simulated board met a register use it does not model\n"
           "  130  interrupted by SIGINT (Ctrl-C), 143 by SIGTERM, 129 by SIGHUP: the run stopped at once,\n"
           "       every capture ends at that virtual time, and the files written are listed";
}

} // namespace sim::app
