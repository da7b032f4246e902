/*
 * Looks in the environment first; an empty variable counts as unset, and a null default becomes an
 * empty string.
 */
#include "core/platform/Settings.hpp"

#include <cstdlib>

namespace kelpo {

std::string settingValue(const char* environmentName, const char* buildDefault) {
    const char* value = std::getenv(environmentName);
    if (value != nullptr && *value != '\0') return value;
    return buildDefault != nullptr ? buildDefault : "";
}

}  // namespace kelpo
