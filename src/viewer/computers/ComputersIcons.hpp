#pragma once
// The computers window's symbols: icon-theme icons, with small bundled drawings where the theme has none.

#include <QIcon>

namespace kelpo::viewer {

/// The icon of one of the window's symbol names ("desktopcomputer", "plus", "person.crop.circle"...);
/// a null icon for an unknown name.
QIcon computersIcon(const char* symbol);

}  // namespace kelpo::viewer
