#pragma once
// POSIX file operations the file channel needs beyond std::filesystem: exclusive creation that never
// follows a symbolic link, appending and reading through one descriptor, a rename that never replaces,
// marks on a folder that tell other processes which of its files are in use, and extended attributes
// in the user namespace. A File or FolderMarks is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/Bytes.hpp"

namespace kelpo {

/// One open file descriptor, closed on destruction. Failures throw std::system_error whose text names
/// the file's last path component and the system's description of the error.
class File {
public:
    /// Creates a new empty file for writing (mode 0666 less the umask). Fails with EEXIST when anything,
    /// a symbolic link included, already has that name; never follows a symbolic link.
    static File createExclusive(const std::filesystem::path& path);
    /// Opens an existing file for appending; fails when the last component is a symbolic link.
    static File openForAppend(const std::filesystem::path& path);
    /// Opens a file for reading. With `followLinks` false, fails when the last component is a symbolic link.
    static File openForReading(const std::filesystem::path& path, bool followLinks = true);

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const { return fd_ >= 0; }
    /// Writes every byte (at the end for a file opened for appending); throws on failure.
    void writeAll(ByteView data);
    /// Reads up to `max` bytes into `out` (resized to what was read; empty at the end); throws on failure.
    void read(Bytes& out, size_t max);
    /// Size of the open file in bytes; throws on failure.
    uint64_t size() const;
    /// True when the open file is a regular file.
    bool isRegular() const;
    /// Closes the descriptor; a failure to close is ignored. Safe to call twice.
    void close() noexcept;

private:
    File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    [[noreturn]] void fail(const char* what) const;

    int fd_ = -1;
    std::string name_;
};

/// Writes a file's data to disk (fsync), never through a symbolic link; throws std::system_error.
void syncFile(const std::filesystem::path& path);

/// Numbered marks on one open of a folder: shared advisory locks on byte ranges of the folder that
/// belong to that open (open file description locks). A mark held through one open is seen by every
/// other open of the folder, in this process or another, and goes when it is released, the open is
/// closed or its process ends. One descriptor however many marks are held.
class FolderMarks {
public:
    /// Opens `folder`; throws std::system_error.
    static FolderMarks open(const std::filesystem::path& folder);

    FolderMarks() = default;
    FolderMarks(FolderMarks&& other) noexcept;
    FolderMarks& operator=(FolderMarks&& other) noexcept;
    FolderMarks(const FolderMarks&) = delete;
    FolderMarks& operator=(const FolderMarks&) = delete;
    ~FolderMarks();

    /// The folder's device and inode numbers: the same for every open of it.
    std::pair<uint64_t, uint64_t> identity() const;
    /// Holds `mark` through this open; others may hold it too. False when it cannot be taken.
    bool hold(uint64_t mark) noexcept;
    /// Lets `mark` go.
    void release(uint64_t mark) noexcept;
    /// True when another open of the folder holds `mark`; a failed check counts as held.
    bool heldElsewhere(uint64_t mark) const noexcept;

private:
    explicit FolderMarks(int fd) : fd_(fd) {}

    int fd_ = -1;
};

enum class MoveResult { moved, targetExists };

/// Renames `from` to `to` without ever replacing what is at `to` (renameat2 with RENAME_NOREPLACE, or
/// link and unlink on file systems without it), then syncs the folder of `to` so the new name survives
/// a crash. A regular file on another file system is copied to a new hidden file beside `to`, synced,
/// renamed the same way, and then removed from its old place. `targetExists` when something already has
/// that name; other failures throw std::system_error.
MoveResult moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

/// Sets the extended attribute "user." + name. False when it could not be set (for instance on a file
/// system without extended attributes); never throws.
bool setUserAttribute(const std::filesystem::path& path, std::string_view name, std::string_view value);
/// The value of the extended attribute "user." + name, nothing when it is absent or unreadable.
std::optional<std::string> userAttribute(const std::filesystem::path& path, std::string_view name);

}  // namespace kelpo
