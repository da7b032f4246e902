#pragma once
// The core library's one diagnostic line writer. Lines go to standard error until the program installs
// its own sink (the viewer routes them into its log file). Safe from any thread.

#include <functional>
#include <string_view>

namespace kelpo {

/// Writes one diagnostic line (no secrets: callers pass only what may be kept in a log).
void logDiagnostic(std::string_view line);

/// Replaces where lines go; an empty function restores standard error.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace kelpo
