#pragma once
// A small tmpfs mounted for the life of the object, so that writes into it fail with "No space left on
// device" once it is full. Mounting needs root (CI runs as root); where it cannot be mounted,
// unavailable() says why, for the test to skip with.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "support/TempFolder.hpp"

namespace kelpo::test {

class SmallFileSystem {
public:
    /// Mounts `bytes` of tmpfs on `folder` (made when missing; what it holds is hidden until the end),
    /// or on a folder of its own.
    /// With `readOnly`, every file made in it fails with "Read-only file system", root's included.
    explicit SmallFileSystem(uint64_t bytes, std::optional<std::filesystem::path> folder = std::nullopt,
                             bool readOnly = false)
        : path_(folder ? std::move(*folder) : own_ / "disk") {
        if (::geteuid() != 0) {
            unavailable_ = "mounting a small file system needs root";
            return;
        }
        std::filesystem::create_directories(path_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | (readOnly ? MS_RDONLY : 0);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", flags, options.c_str()) != 0) {
            unavailable_ = std::string("cannot mount a small file system: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    /// Unmounts, even while something in it is still open.
    ~SmallFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// Why nothing is mounted; nothing once it is.
    const std::optional<std::string>& unavailable() const { return unavailable_; }

private:
    TempFolder own_;  // first: the mount point's folder outlives the mount
    std::filesystem::path path_;
    bool mounted_ = false;
    std::optional<std::string> unavailable_;
};

}  // namespace kelpo::test
