/*
 * Turns symbol names into icons, taking the desktop's icon theme first and the Qt style's standard
 * picture where the theme has none. switchIcon() builds on themeIcon(): it renders the icon at
 * several sizes and pairs every picture with a struck-through copy for the off state. Both need a
 * running QApplication for its style and palette.
 */
#include "viewer/remote/Icons.hpp"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QStyle>

#include <algorithm>
#include <cstring>

namespace kelpo::viewer {
namespace {

struct Symbol {
    const char* symbol;
    const char* themeName;
    QStyle::StandardPixmap fallback;
};

// Searched from the top by exact name. Several symbols may share a theme icon, as "folder" and
// "folder.fill" do.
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

/// `picture` with a slash from its top left to its bottom right, cut out of it by a clear margin.
QPixmap struckThrough(QPixmap picture) {
    // In logical units, which the painter uses too: a picture of 48 pixels at a device pixel ratio
    // of 2 has side 24, which gives a slash 2 wide and a cut 6 wide.
    const qreal side = picture.width() / picture.devicePixelRatio();
    const qreal width = std::max<qreal>(1.5, side / 12);
    const QLineF slash(side * 0.15, side * 0.15, side * 0.85, side * 0.85);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // Clear mode erases to transparent whatever the pen's colour, so the black below is never
    // seen.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(QPen(Qt::black, width * 3, Qt::SolidLine, Qt::RoundCap));
    // Moved down by one slash width, which puts the wider part of the gap below the slash.
    painter.drawLine(slash.translated(0, width));
    // Without this switch back the slash itself would be erased as well.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setPen(QPen(QApplication::palette().color(QPalette::WindowText), width, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(slash);
    return picture;
}

}  // namespace

QIcon switchIcon(const char* symbol) {
    const QIcon on = themeIcon(symbol);
    QIcon result;
    // The off state needs finished pictures, so the usual sizes are drawn in advance and QIcon
    // picks among them.
    for (int side : {16, 22, 24, 32, 48}) {
        const QPixmap picture = on.pixmap(side, side);
        if (picture.isNull()) continue;
        result.addPixmap(picture, QIcon::Normal, QIcon::On);
        // struckThrough() takes its picture by value, so the one added for the on state stays
        // whole.
        result.addPixmap(struckThrough(picture), QIcon::Normal, QIcon::Off);
    }
    return result;
}

QIcon themeIcon(const char* symbol) {
    for (const auto& entry : symbols) {
        if (std::strcmp(entry.symbol, symbol) != 0) continue;
        QIcon fallback = QApplication::style() ? QApplication::style()->standardIcon(entry.fallback) : QIcon();
        return QIcon::fromTheme(entry.themeName, fallback);
    }
    // An unknown symbol gives a null icon; switchIcon() then gets null pixmaps, skips them all and
    // returns an empty icon too.
    return {};
}

}  // namespace kelpo::viewer
