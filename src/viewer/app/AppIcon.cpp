#include "viewer/app/AppIcon.hpp"

#include <QString>

// The resources live in a static library: register them once before the first use.
static void initAppResources() { Q_INIT_RESOURCE(app); }

namespace kelpo::viewer {

QIcon applicationIcon() {
    static const bool registered = (initAppResources(), true);
    (void)registered;
    return QIcon::fromTheme(QStringLiteral("kelpo-viewer"), QIcon(QStringLiteral(":/kelpo/app/kelpo-viewer.svg")));
}

}  // namespace kelpo::viewer
