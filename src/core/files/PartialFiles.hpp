#pragma once
// Partial files: the hidden files ".<name>.<id>.kelpopart" that received bytes are written to until a
// file is complete. Every transfer marks its partial file as held, through one shared open of its
// folder, for as long as it lives, so cleaning a folder of stale ones (left by a receiver that was
// killed or by a failed placing) never touches one that a receiver in this process or another one is
// writing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/Files.hpp"

namespace kelpo {

/// The partial file's name for a cleaned file name and a transfer id.
std::string partialFileName(const std::string& name, uint32_t id);

/// The mark (FolderMarks) that a partial file of that file name is held under in its folder, the same
/// in every process.
uint64_t partialFileMark(std::string_view fileName);

/// A partial file created for one transfer and marked as held in its folder while the object lives,
/// so cleaning in this process or another never removes it. Any number of partial files in a folder
/// share one descriptor of that folder. Move-only; safe from any thread.
class PartialFile {
public:
    /// Marks `path` held and creates it empty, never through a symbolic link. Something already there
    /// is replaced once when it is a link or a regular file that no one holds; one held here or in
    /// another process, or a folder, makes it fail. Throws std::system_error.
    static PartialFile create(const std::filesystem::path& path);

    PartialFile() = default;
    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&& other) noexcept;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile();

private:
    PartialFile(std::pair<uint64_t, uint64_t> folder, uint64_t mark) : folder_(folder), mark_(mark), held_(true) {}
    void release() noexcept;

    std::pair<uint64_t, uint64_t> folder_{};
    uint64_t mark_ = 0;
    bool held_ = false;
};

/// Deletes the regular files directly in `folder` whose names have the partial-file form and that no
/// PartialFile of any process holds. Failures (an unreadable folder, a file that cannot be deleted) are skipped.
/// Safe from any thread.
void removeStalePartialFiles(const std::filesystem::path& folder);

}  // namespace kelpo
