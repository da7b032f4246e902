/*
 * Translates a symbol name into an icon through a fixed table, preferring the desktop theme and
 * falling back to a bundled SVG.
 */
#include "viewer/computers/ComputersIcons.hpp"

#include <QString>

#include <cstring>

// The resources live in a static library: register them once before the first use.
static void initComputersResources() { Q_INIT_RESOURCE(computers); }

namespace kelpo::viewer {
namespace {

struct Symbol {
    const char* symbol;
    const char* themeName;
};

// The first name also forms the resource path, "plus" giving ":/kelpo/computers/plus.svg", so a
// new entry needs a drawing of that name to have a fallback.
constexpr Symbol symbols[] = {
    {"desktopcomputer", "computer"},
    {"play.rectangle", "media-playback-start"},
    {"plus", "list-add"},
    {"person.crop.circle", "avatar-default"},
    {"person.crop.circle.fill", "user-identity"},
    {"exclamationmark.triangle.fill", "dialog-warning"},
    {"checkmark.circle.fill", "emblem-ok"},
    {"xmark.octagon.fill", "dialog-error"},
    {"lock.fill", "changes-prevent"},
};

}  // namespace

QIcon computersIcon(const char* symbol) {
    // A local static is initialised on the first call alone; the comma expression gives it a value
    // to hold.
    static const bool registered = (initComputersResources(), true);
    (void)registered;
    for (const auto& entry : symbols) {
        if (std::strcmp(entry.symbol, symbol) != 0) continue;
        QIcon fallback(QStringLiteral(":/kelpo/computers/%1.svg").arg(QString::fromLatin1(symbol)));
        return QIcon::fromTheme(QString::fromLatin1(entry.themeName), fallback);
    }
    return {};
}

}  // namespace kelpo::viewer
