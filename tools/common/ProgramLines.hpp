#pragma once
// What the demo programs share: one line of output at a time, the command line, the wait for the
// signal that ends them, and their end with the process that started them.

#include <map>
#include <string>
#include <vector>

namespace kelpo::demo {

/// Writes one whole line to standard output and flushes it. Safe from any thread: lines never mix.
void say(const std::string& line);

/// Options of the form "--name value"; anything else, or a value missing, throws std::invalid_argument
/// with a text for the user.
std::map<std::string, std::string> parseOptions(int argc, char** argv, const std::vector<std::string>& known);

/// Restores the default action of SIGINT, SIGTERM and SIGHUP (a shell may have set SIGINT to be
/// ignored) and blocks them in this thread and every thread started after it, so that waitForStop()
/// receives them; SIGPIPE is ignored. Call first in main.
void blockStopSignals();
/// Waits for SIGINT, SIGTERM or SIGHUP; returns its number.
int waitForStop();

/// Has the kernel send this process SIGTERM when its parent process ends, however it ends (SIGKILL
/// included), so waitForStop() returns then. `parent` is the parent's process id in decimal, as the
/// option "--parent" gives it: a parent that is not, or no longer, this process's parent (it ended
/// before the request) throws std::runtime_error, and text that is no process id
/// std::invalid_argument. Call after blockStopSignals() and before any thread starts.
void endWithParent(const std::string& parent);

}  // namespace kelpo::demo
