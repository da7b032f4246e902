#include "viewer/remote/Icons.hpp"

#include <QApplication>
#include <QStyle>

#include <cstring>

namespace kelpo::viewer {
namespace {

struct Symbol {
    const char* symbol;
    const char* themeName;
    QStyle::StandardPixmap fallback;
};

constexpr Symbol symbols[] = {
    {"lock.fill", "changes-prevent", QStyle::SP_MessageBoxWarning},
    {"lock.circle", "changes-prevent", QStyle::SP_MessageBoxWarning},
    {"exclamationmark.triangle.fill", "dialog-warning", QStyle::SP_MessageBoxWarning},
    {"pause.circle", "media-playback-pause", QStyle::SP_MediaPause},
    {"person.badge.plus", "list-add-user", QStyle::SP_MessageBoxInformation},
    {"xmark", "window-close", QStyle::SP_TitleBarCloseButton},
    {"cursorarrow.click.2", "input-mouse", QStyle::SP_ArrowRight},
    {"square.and.arrow.up", "document-send", QStyle::SP_ArrowUp},
    {"folder", "folder", QStyle::SP_DirIcon},
    {"folder.fill", "folder", QStyle::SP_DirIcon},
    {"doc", "text-x-generic", QStyle::SP_FileIcon},
    {"speaker.wave.2", "audio-volume-high", QStyle::SP_MediaVolume},
    {"speaker.slash", "audio-volume-muted", QStyle::SP_MediaVolumeMuted},
    {"doc.on.clipboard", "edit-paste", QStyle::SP_FileDialogDetailedView},
    {"chevron.left", "go-previous", QStyle::SP_ArrowBack},
};

}  // namespace

QIcon themeIcon(const char* symbol) {
    for (const auto& entry : symbols) {
        if (std::strcmp(entry.symbol, symbol) != 0) continue;
        QIcon fallback = QApplication::style() ? QApplication::style()->standardIcon(entry.fallback) : QIcon();
        return QIcon::fromTheme(entry.themeName, fallback);
    }
    return {};
}

}  // namespace kelpo::viewer
