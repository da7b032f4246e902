#pragma once
// The one writer of private files (identity, known hosts, account state, host-side lists). A file it
// writes is never readable by others, not even for a moment: the content goes to a temporary file beside
// the target that is created with mode 0600, is synced and then renamed into place, so a reader sees
// either the old or the new content. Folders it creates get mode 0700; existing folders are left as
// they are. Safe from any thread; of two writers of one file, the later rename wins.

#include <filesystem>
#include <optional>

#include "core/platform/Bytes.hpp"

namespace kelpo::SecureFile {

/// Writes `data` as the private file `path`, replacing any earlier content. Throws
/// std::filesystem::filesystem_error with the failing step's error; on failure no temporary file remains
/// and the target is unchanged.
void write(ByteView data, const std::filesystem::path& path);

/// Like write, but never replaces a file: returns false, writing nothing, when `path` already exists.
/// Two racing callers cannot both succeed.
bool writeIfAbsent(ByteView data, const std::filesystem::path& path);

/// The whole content of `path`; nothing when the file does not exist. Any other failure (no permission,
/// a folder in its place, an input-output error) throws std::filesystem::filesystem_error.
std::optional<Bytes> readIfPresent(const std::filesystem::path& path);

}  // namespace kelpo::SecureFile
