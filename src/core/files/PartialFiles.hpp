#pragma once
// Partial files: the hidden files ".<name>.<id>.kelpopart" that received bytes are written to until a
// file is complete. Every transfer holds an advisory lock on its partial file for as long as it lives,
// so cleaning a folder of stale ones (left by a receiver that was killed or by a failed placing) never
// touches one that a receiver in this process or another one is writing.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/platform/Files.hpp"

namespace kelpo {

/// The partial file's name for a cleaned file name and a transfer id.
std::string partialFileName(const std::string& name, uint32_t id);

/// A partial file created by this transfer and held locked while the object lives. Move-only; safe to
/// use from one thread at a time.
class PartialFile {
public:
    /// Creates `path` empty, never through a symbolic link, and locks it. Something already there is
    /// replaced once when it is a link or a regular file that no one holds; a held file or a folder
    /// makes it fail. Throws std::system_error.
    static PartialFile create(const std::filesystem::path& path);

    PartialFile() = default;

private:
    explicit PartialFile(File lock) : lock_(std::move(lock)) {}

    File lock_;
};

/// Deletes the regular files directly in `folder` whose names have the partial-file form and that no
/// open file holds locked. Failures (an unreadable folder, a file that cannot be deleted) are skipped.
/// Safe from any thread.
void removeStalePartialFiles(const std::filesystem::path& folder);

}  // namespace kelpo
