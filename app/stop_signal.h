// SIGINT, SIGTERM and SIGHUP during a run: the first one asks the run to stop (it finishes its files and
// reports); a second one removes the temporary files of the files in progress, then ends the process
// at once, as the default action does. SIGPIPE is ignored: a reader of stdout that goes away does not
// end a run (what is printed to it is lost, the files and the exit status are not).
#pragma once

#include "app/exit_status.h"

namespace sim::app {

// Installs the handlers.
void install_stop_handlers();
// The signal received since the handlers were installed, or 0.
int stop_signal();
// Interrupted for SIGINT, Terminated for SIGTERM, HungUp for SIGHUP.
ExitStatus status_for_signal(int signal);
// "SIGINT", "SIGTERM", "SIGHUP".
const char* signal_name(int signal);

// The temporary files in progress (app/outfile.h registers them), for the second signal to remove.
// Both are safe from any thread; a full table leaves a file out (it is still removed on a normal end).
int register_temp_file(const char* path);
void unregister_temp_file(int slot);

} // namespace sim::app
