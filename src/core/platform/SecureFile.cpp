#include "core/platform/SecureFile.hpp"

#include "core/platform/Crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace kelpo::SecureFile {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Creates the missing folders above `path`, each with mode 0700, outermost first.
void makeParentFolders(const fs::path& path) {
    std::vector<fs::path> missing;
    for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) break;
        if (errno != ENOENT) fail("cannot inspect folder", dir, errno);
        missing.push_back(dir);
        if (dir == dir.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // made by a concurrent caller
            fail("cannot create folder", *it, errno);
        }
        // The umask may have narrowed the mode; set it exactly.
        if (::chmod(it->c_str(), 0700) != 0) fail("cannot set folder mode", *it, errno);
    }
}

class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& target) {
        std::string base = target.parent_path() / ".";
        base += target.filename().string();
        base += '.';
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            std::string name = base;
            name += hex(randomSuffix());
            name += ".tmp";
            path_ = name;
            // 0600 from the very first moment; O_EXCL refuses any file or link already there.
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd_ < 0 && errno != EEXIST) fail("cannot create temporary file", path_, errno);
        }
        if (fd_ < 0) fail("cannot create temporary file", path_, EEXIST);
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!placed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void writeAndSync(ByteView data) {
        if (::fchmod(fd_, 0600) != 0) fail("cannot set file mode", path_, errno);  // exact, whatever the umask
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot write file", path_, errno);
            }
            done += static_cast<size_t>(n);
        }
        if (::fsync(fd_) != 0) fail("cannot sync file", path_, errno);
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("cannot write file", path_, errno);
    }

    const fs::path& path() const { return path_; }
    void placed() { placed_ = true; }

private:
    // Uniqueness only: O_EXCL keeps the creation safe whatever the name.
    static Bytes randomSuffix() { return randomBytes(8); }

    fs::path path_;
    int fd_ = -1;
    bool placed_ = false;
};

void syncFolder(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename is done; folder sync is best effort
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void write(ByteView data, const fs::path& path) {
    makeParentFolders(path);
    TemporaryFile temp(path);
    temp.writeAndSync(data);
    if (::rename(temp.path().c_str(), path.c_str()) != 0) fail("cannot replace file", path, errno);
    temp.placed();
    syncFolder(path.parent_path());
}

bool writeIfAbsent(ByteView data, const fs::path& path) {
    makeParentFolders(path);
    TemporaryFile temp(path);
    temp.writeAndSync(data);
    // Both forms fail with EEXIST when the target exists, atomically. Where the file system lacks
    // RENAME_NOREPLACE, a hard link does the same; the temporary name is removed after.
    if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        temp.placed();
    } else if (errno == EEXIST) {
        return false;
    } else if (errno != EINVAL && errno != ENOSYS) {
        fail("cannot create file", path, errno);
    } else if (::link(temp.path().c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) return false;
        fail("cannot create file", path, errno);
    }
    syncFolder(path.parent_path());
    return true;
}

std::optional<Bytes> readIfPresent(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot read file", path, errno);
    }
    // Read into one buffer sized from the file, so no reallocation leaves copies of a secret behind.
    struct stat st {};
    size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    Bytes out(expected + 1);
    size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            Bytes larger(out.size() * 2);
            std::copy(out.begin(), out.end(), larger.begin());
            wipe(out);
            out.swap(larger);
        }
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            wipe(out);
            fail("cannot read file", path, error);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    out.resize(used);
    ::close(fd);
    return out;
}

}  // namespace kelpo::SecureFile
