#pragma once
// The program's icon, named after its desktop entry (kelpo-viewer).

#include <QIcon>

namespace kelpo::viewer {

/// The icon theme's "kelpo-viewer" (the install puts it into the hicolor theme), else the same picture
/// built into the program, for a build that is not installed.
QIcon applicationIcon();

}  // namespace kelpo::viewer
