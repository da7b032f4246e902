#pragma once
// Shows a received file in the desktop's file manager.

#include <filesystem>

namespace kelpo::viewer {

/// Asks the file manager to show `file` selected (org.freedesktop.FileManager1.ShowItems on the session
/// bus, without waiting for the answer); opens the file's folder with xdg-open instead when no file
/// manager answers. The opener's output never reaches the terminal; its failure is one line of the log.
/// Main thread only.
void revealFile(const std::filesystem::path& file);

}  // namespace kelpo::viewer
