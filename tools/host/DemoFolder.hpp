#pragma once
// The demo host's folders under its data folder: the one viewers may browse (filled with a few files
// on first use), the one that receives their files, and the one for their clipboard files.

#include <filesystem>

namespace kelpo::demo {

struct DemoFolders {
    std::filesystem::path browse;
    std::filesystem::path received;
    std::filesystem::path clipboard;

    /// Makes the folders under `data` and puts the demo files that are missing into the browse folder;
    /// files already there are left as they are. Throws std::filesystem::filesystem_error.
    static DemoFolders prepare(const std::filesystem::path& data);
};

}  // namespace kelpo::demo
