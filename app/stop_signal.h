// SIGINT and SIGTERM during a run: the first one asks the run to stop (it finishes its files and
// reports); a second one ends the process at once, as the default action does.
#pragma once

#include "app/exit_status.h"

namespace sim::app {

// Installs the handlers for SIGINT and SIGTERM.
void install_stop_handlers();
// The signal received since the handlers were installed, or 0.
int stop_signal();
// Interrupted for SIGINT, Terminated for SIGTERM.
ExitStatus status_for_signal(int signal);
// "SIGINT", "SIGTERM".
const char* signal_name(int signal);

} // namespace sim::app
