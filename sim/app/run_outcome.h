// How a scripted run or a window session ended, for the front end's report and exit status.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/app/exit_status.h"

namespace sim::app {

// How a run ended.
struct RunOutcome {
    ExitStatus status = ExitStatus::Done; // Done, WriteFailed or Usage (no display)
    std::string error;                    // for WriteFailed: the file and the cause
    int signal = 0;                       // SIGINT or SIGTERM stopped it
    bool window_closed = false;           // the window was closed before its last step
    std::vector<std::filesystem::path> written;
};

} // namespace sim::app
