#pragma once
// The remote window's symbols: icon-theme icons, with the style's standard icons where the theme has none.

#include <QIcon>

namespace kelpo::viewer {

/// The icon of one of the window's symbol names ("lock.fill", "folder", "speaker.slash"...).
QIcon themeIcon(const char* symbol);

}  // namespace kelpo::viewer
