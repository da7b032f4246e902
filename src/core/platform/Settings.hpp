#pragma once
// Program settings: build-time defaults (BuildSettings.hpp) that environment variables override.

#include <stdexcept>
#include <string>

namespace kelpo {

/// A setting a feature needs is missing or malformed; `what()` says which and how to set it.
class SettingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The environment variable `environmentName` when it is set and not empty, else `buildDefault`
/// (which may be empty). Safe from any thread as long as nobody changes the environment meanwhile.
std::string settingValue(const char* environmentName, const char* buildDefault);

}  // namespace kelpo
