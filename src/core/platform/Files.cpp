/*
 * Wraps Linux file calls in owning descriptors and turns their errno values into
 * std::system_error, or into a plain result where the caller is expected to go on. Reads and
 * writes go through the open descriptor, so renaming or replacing the path afterwards does not
 * redirect them. A move tries an exclusive rename first, then a hard link, and copies only when
 * the two paths lie on different file systems; the copy ends with the same exclusive rename.
 * Folder marks are kernel locks on a folder's descriptor, so that descriptor is their only state
 * here.
 */
#include "core/platform/Files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>

#include "core/platform/Crypto.hpp"

namespace kelpo {
namespace {

// Error texts carry only this part, which keeps the folders leading to a file out of them.
std::string lastComponent(const std::filesystem::path& path) { return path.filename().string(); }

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

// The source must give up its number: two objects holding one descriptor would close it twice, and
// the second close could hit a file opened since.
File::File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        name_ = std::move(other.name_);
        other.fd_ = -1;
    }
    return *this;
}

File::~File() { close(); }

void File::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void File::fail(const char* what) const { throwErrno(errno, std::string(what) + " " + name_); }

File File::createExclusive(const std::filesystem::path& path) {
    // O_EXCL makes the existence check and the creation one kernel step, so no other process can
    // slip a file in between. O_CLOEXEC keeps the descriptor out of programs this process starts.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throwErrno(errno, "cannot create " + lastComponent(path));
    return File(fd, lastComponent(path));
}

File File::openForAppend(const std::filesystem::path& path) {
    // There is no O_CREAT, so a missing file is an error. O_APPEND puts each write at the current
    // end, even if another open has made the file longer.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwErrno(errno, "cannot open " + lastComponent(path));
    return File(fd, lastComponent(path));
}

File File::openForReading(const std::filesystem::path& path, bool followLinks) {
    int flags = O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) throwErrno(errno, "cannot open " + lastComponent(path));
    return File(fd, lastComponent(path));
}

void File::writeAll(ByteView data) {
    // Checked up front because the loop does not run for empty data; this way a closed File fails
    // then too. No system call has set errno yet, hence the explicit EBADF.
    if (fd_ < 0) throwErrno(EBADF, "cannot write " + name_);
    size_t done = 0;
    // A write may take fewer bytes than offered: if the first call takes 6 of 10, `done` becomes 6
    // and the next call offers the last 4. An interrupted call is repeated from the same place.
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        done += static_cast<size_t>(n);
    }
}

void File::read(Bytes& out, size_t max) {
    if (fd_ < 0) throwErrno(EBADF, "cannot read " + name_);
    // The whole of `max` is allocated whatever the file holds, so callers choose the memory used.
    // With `max` 8 and 5 bytes left, the loop reads 5, then gets 0 and the buffer shrinks to 5; a
    // result shorter than `max` therefore means the end was reached.
    out.resize(max);
    size_t done = 0;
    while (done < max) {
        ssize_t n = ::read(fd_, out.data() + done, max - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read");
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
}

uint64_t File::size() const {
    struct stat st {};
    // A closed File needs no check of its own: descriptor -1 makes fstat fail, which throws.
    if (::fstat(fd_, &st) != 0) fail("cannot read the size of");
    return static_cast<uint64_t>(st.st_size);
}

bool File::isRegular() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

/// Renames without replacing: renameat2 with RENAME_NOREPLACE, or link and unlink on file systems
/// without it. Returns the errno of the failure, 0 when moved.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int error = errno;
    // These codes can mean that the kernel or file system lacks the exclusive flag, so the link is
    // worth trying. Others, EEXIST and EXDEV among them, are answers the callers sort out.
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
    // The file system has no exclusive rename: a hard link fails when the target exists.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Owner for descriptors used within one function. Do not copy one: both copies would close the
// same number.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

/// Makes a folder's entries durable; a failure is ignored (some file systems refuse it).
void syncFolder(const std::filesystem::path& folder) {
    if (Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir.fd >= 0) ::fsync(dir.fd);
}

/// Moves a regular file to another file system: copies it into a new hidden file beside `to` (never
/// through a link, never over anything), syncs it, renames it to `to` without replacing, then removes
/// `from`. The temporary file is removed on any failure.
MoveResult copyAcross(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::string what = "cannot move " + lastComponent(from);
    Descriptor in{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (in.fd < 0) throwErrno(errno, what);
    struct stat info {};
    if (::fstat(in.fd, &info) != 0) throwErrno(errno, what);
    // Checked on the open descriptor, so it describes the file that will be read. Other kinds of
    // file keep the error that led here.
    if (!S_ISREG(info.st_mode)) throwErrno(EXDEV, what);

    // Placing it in the target's folder lets the final rename stay within one file system.
    const std::filesystem::path temporary = to.parent_path() / (".kelpo-" + hex(randomBytes(8)) + ".tmp");
    // Only the owner can open the partial copy; the source's permissions are applied once the data
    // is complete.
    Descriptor out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) throwErrno(errno, what);
    auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        throwErrno(error, what);
    };

    Bytes buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail(errno);
            done += w;
        }
    }
    // Only the permission bits carry over: mode 0100644 gives 0644, and set-user-ID is dropped.
    // The sync comes before the rename so that the final name does not appear ahead of its data
    // after a crash.
    if (::fchmod(out.fd, info.st_mode & 0777) != 0 || ::fsync(out.fd) != 0) fail(errno);
    const int closed = ::close(out.fd);
    // Closed by hand to see the error; -1 then stops the destructor from closing a number that may
    // already belong to another file.
    out.fd = -1;
    if (closed != 0) fail(errno);

    if (const int error = renameNoReplace(temporary, to); error != 0) {
        ::unlink(temporary.c_str());
        if (error == EEXIST) return MoveResult::targetExists;
        throwErrno(error, what);
    }
    // The folder is synced before the source is removed, so a crash between the two steps leaves
    // both files rather than neither.
    syncFolder(to.parent_path());
    ::unlink(from.c_str());
    return MoveResult::moved;
}

}  // namespace

namespace {

/// The byte range a mark stands for: one byte at an offset that fits off_t.
struct flock markRange(uint64_t mark, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    // The largest 64-bit mark becomes 2^62 - 1, inside the signed off_t. Marks 4 to 7 all land on
    // byte 1.
    range.l_start = static_cast<off_t>(mark >> 2);
    range.l_len = 1;
    return range;
}

}  // namespace

FolderMarks FolderMarks::open(const std::filesystem::path& folder) {
    // Opened for reading because a shared lock requires a readable descriptor.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno(errno, "cannot open " + lastComponent(folder));
    return FolderMarks(fd);
}

FolderMarks::FolderMarks(FolderMarks&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FolderMarks& FolderMarks::operator=(FolderMarks&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FolderMarks::~FolderMarks() {
    if (fd_ >= 0) ::close(fd_);
}

std::pair<uint64_t, uint64_t> FolderMarks::identity() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throwErrno(errno, "cannot read folder");
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool FolderMarks::hold(uint64_t mark) noexcept {
    struct flock range = markRange(mark, F_RDLCK);
    // F_OFD_SETLK returns at once instead of waiting, so a conflicting exclusive lock gives false.
    return fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &range) == 0;
}

void FolderMarks::release(uint64_t mark) noexcept {
    struct flock range = markRange(mark, F_UNLCK);
    if (fd_ >= 0) ::fcntl(fd_, F_OFD_SETLK, &range);
}

bool FolderMarks::heldElsewhere(uint64_t mark) const noexcept {
    // Asks whether an exclusive lock could be taken: only locks of other opens stand in its way.
    struct flock range = markRange(mark, F_WRLCK);
    // On success the kernel overwrites `range` with a conflicting lock, or sets its type to
    // F_UNLCK when there is none.
    if (fd_ < 0 || ::fcntl(fd_, F_OFD_GETLK, &range) != 0) return true;
    return range.l_type != F_UNLCK;
}

void syncFile(const std::filesystem::path& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0 || ::fsync(file.fd) != 0) {
        const int error = errno;
        throwErrno(error, "cannot sync " + lastComponent(path));
    }
}

MoveResult moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int error = renameNoReplace(from, to);
    if (error == 0) {
        syncFolder(to.parent_path());
        return MoveResult::moved;
    }
    if (error == EEXIST) return MoveResult::targetExists;
    // The copy looks for an existing target again in its own final rename, so the rule against
    // replacing holds on this path too.
    if (error == EXDEV) return copyAcross(from, to);
    throwErrno(error, "cannot move " + lastComponent(from));
}

bool setUserAttribute(const std::filesystem::path& path, std::string_view name, std::string_view value) {
    std::string key = "user." + std::string(name);
    // Flags of 0 create the attribute or replace its value. The l variant acts on a symbolic link
    // itself, not on what it points to.
    return ::lsetxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0) == 0;
}

std::optional<std::string> userAttribute(const std::filesystem::path& path, std::string_view name) {
    std::string key = "user." + std::string(name);
    ssize_t length = ::lgetxattr(path.c_str(), key.c_str(), nullptr, 0);
    if (length < 0) return std::nullopt;
    // The first call only asked for the length. If the value has shrunk since, the later resize
    // trims the buffer.
    std::string value(static_cast<size_t>(length), '\0');
    length = ::lgetxattr(path.c_str(), key.c_str(), value.data(), value.size());
    if (length < 0) return std::nullopt;
    value.resize(static_cast<size_t>(length));
    return value;
}

}  // namespace kelpo
