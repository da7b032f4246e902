#pragma once
// The user setting "sound" (play the host's sound), kept with QSettings in the XDG config folder.

#include <optional>

namespace kelpo::viewer {

/// The stored value when it is a Boolean; nothing when unset or of another kind.
std::optional<bool> readSoundSetting();
void storeSoundSetting(bool on);

}  // namespace kelpo::viewer
