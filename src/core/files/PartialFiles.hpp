#pragma once
// Partial files: the hidden files ".<name>.<id>.kelpopart" that received bytes are written to until a
// file is complete. Every transfer marks its partial file as held, through one shared open of its
// folder, for as long as it lives, so cleaning a folder of stale ones (left by a receiver that was
// killed or by a failed placing) never touches one that a receiver in this process or another one is
// writing. Two transfers of one name under one id into one folder (two channels number their ids
// from the same start) each get a partial file of their own: the second takes the next free copy.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/Files.hpp"

namespace kelpo {

/// The name of a transfer's partial file: ".<name>.<id>.kelpopart", or for its copy 2 and up (when the
/// first name is held by another transfer) ".<name>.<id>-<copy>.kelpopart", the name then cut at a
/// whole character where the whole would pass 255 bytes.
std::string partialFileName(const std::string& name, uint32_t id, uint32_t copy = 1);

/// The mark (FolderMarks) that a partial file of that file name is held under in its folder, the same
/// in every process.
uint64_t partialFileMark(std::string_view fileName);

/// A partial file created for one transfer and marked as held in its folder while the object lives,
/// so cleaning in this process or another never removes it. Any number of partial files in a folder
/// share one descriptor of that folder. Move-only; safe from any thread.
class PartialFile {
public:
    /// Creates an empty partial file of its own for a transfer of `name` under `id` in `folder`,
    /// marked held before it exists and never through a symbolic link: the first of its names (copy 1,
    /// 2...) that no transfer here or in another process holds and that no folder takes. A link or a
    /// regular file left there that no one holds is replaced. Throws std::system_error.
    static PartialFile create(const std::filesystem::path& folder, const std::string& name, uint32_t id);

    PartialFile() = default;
    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&& other) noexcept;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile();

    /// The partial file; empty for an object that holds nothing.
    const std::filesystem::path& path() const { return path_; }

private:
    /// Marks `path` held unless a transfer here or in another process holds it; holds nothing then.
    static PartialFile mark(const std::filesystem::path& path);
    void release() noexcept;

    std::filesystem::path path_;
    std::pair<uint64_t, uint64_t> folder_{};
    uint64_t mark_ = 0;
    bool held_ = false;
};

/// Deletes the regular files directly in `folder` whose names have the partial-file form and that no
/// PartialFile of any process holds. Failures (an unreadable folder, a file that cannot be deleted) are skipped.
/// Safe from any thread.
void removeStalePartialFiles(const std::filesystem::path& folder);

}  // namespace kelpo
