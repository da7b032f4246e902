/*
 * Ties a folder's life to an object's scope, so a test's files go away even when the test leaves
 * by an exception.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it on destruction.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelpo::test {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelpo-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern must be writable and afterwards holds the
        // real path.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        // A test may have taken away rights on the folder, which would stop remove_all from
        // listing it. Errors are dropped, as a destructor must not throw.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    // Two copies would each remove the same folder.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

private:
    std::filesystem::path path_;
};

}  // namespace kelpo::test
