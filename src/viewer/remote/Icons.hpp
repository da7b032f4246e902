#pragma once
// The remote window's symbols: icon-theme icons, with the style's standard icons where the theme has none.

#include <QIcon>

namespace kelpo::viewer {

/// The icon of one of the window's symbol names ("lock.fill", "folder", "speaker.slash"...).
QIcon themeIcon(const char* symbol);

/// The icon of a switch (a checkable action): the symbol while on, struck through while off.
QIcon switchIcon(const char* symbol);

}  // namespace kelpo::viewer
