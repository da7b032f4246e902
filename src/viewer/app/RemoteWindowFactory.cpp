#include "viewer/app/RemoteWindowFactory.hpp"

#include "viewer/app/PlaceholderRemoteWindow.hpp"

namespace kelpo::viewer {

QWidget* makeRemoteWindow(const RemoteWindowSetup& setup) { return new PlaceholderRemoteWindow(setup); }

}  // namespace kelpo::viewer
