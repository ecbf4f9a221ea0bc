// How a scripted run or a window session ended, for the front end's report and exit status.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/exit_status.h"

namespace sim::app {

// How a run ended.
struct RunOutcome {
    ExitStatus status = ExitStatus::Done; // Done, WriteFailed or Usage (no display)
    std::string error;                    // for WriteFailed: the file and the cause
    int signal = 0;                       // SIGINT or SIGTERM stopped it
    bool window_closed = false;           // the window was closed before its last step
    std::string ended;                    // the CPU ended the run early (RunEnded): why
    ExitStatus ended_status = ExitStatus::Done;
    std::vector<std::filesystem::path> written;
};

// Thrown by a CPU backend's run_to when the run must end now (a debugger killed it): the front end
// closes what is in progress at that virtual time, lists the files and reports the message.
struct RunEnded : std::runtime_error {
    RunEnded(const std::string& what, ExitStatus s) : std::runtime_error(what), status(s) {}
    ExitStatus status;
};

} // namespace sim::app
