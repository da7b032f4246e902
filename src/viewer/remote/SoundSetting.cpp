/*
 * Reading and storing each open a short-lived QSettings on the same INI file, whose destructor
 * writes out a changed value.
 */
#include "viewer/remote/SoundSetting.hpp"

#include <QSettings>

#include <memory>

namespace kelpo::viewer {
namespace {

constexpr const char* key = "sound";

// $XDG_CONFIG_HOME/Kelpo/Viewer.conf
std::unique_ptr<QSettings> settings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Kelpo", "Viewer");
}

}  // namespace

std::optional<bool> readSoundSetting() {
    QVariant value = settings()->value(key);
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    // Read back from the file, a stored Boolean is its text.
    if (value.typeId() == QMetaType::QString) {
        if (value.toString() == "true") return true;
        if (value.toString() == "false") return false;
    }
    // An unset key gives an invalid QVariant and ends here, as does text such as "1" or "TRUE".
    return std::nullopt;
}

void storeSoundSetting(bool on) { settings()->setValue(key, on); }

}  // namespace kelpo::viewer
