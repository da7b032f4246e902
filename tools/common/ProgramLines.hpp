#pragma once
// What the demo programs share: one line of output at a time, the command line, and the wait for
// the signal that ends them.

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

}  // namespace kelpo::demo
