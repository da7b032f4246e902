#pragma once
// The computer's name as Linux reports it, the name this device pairs and signs in under.

#include <filesystem>
#include <string>

namespace kelpo::viewer {

/// PRETTY_HOSTNAME from `machineInfo` (systemd's /etc/machine-info) when set and not empty, else the
/// host name, else "Mac". Blocking file read; any thread.
std::string computerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

}  // namespace kelpo::viewer
