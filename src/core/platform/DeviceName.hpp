#pragma once
// How this computer names itself to the account service.

#include <filesystem>
#include <string>

namespace kelpo {

/// The platform label sent with a sign-in.
inline constexpr const char* platformLabel = "linux";

/// The computer's name as Linux reports it: the pretty host name (PRETTY_HOSTNAME in `machineInfo`,
/// systemd's /etc/machine-info), else the host name, else "Linux". Blocking file read; never fails.
std::string computerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

}  // namespace kelpo
