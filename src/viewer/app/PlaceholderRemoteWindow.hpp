#pragma once
// Stands in for a host's remote window until the real one exists: the host's name, nothing else.

#include <QWidget>

#include "viewer/app/RemoteWindowFactory.hpp"

namespace kelpo::viewer {

class PlaceholderRemoteWindow : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderRemoteWindow(RemoteWindowSetup setup);

    const RemoteWindowSetup& setup() const { return setup_; }

private:
    RemoteWindowSetup setup_;
};

}  // namespace kelpo::viewer
