#include "core/files/PartialFiles.hpp"

#include <limits>
#include <string_view>
#include <system_error>

namespace kelpo {
namespace {

constexpr std::string_view suffix = ".kelpopart";

/// ".<name>.<id>.kelpopart" with a non-empty name and an id of 1 to 10 decimal digits that fits 32 bits.
bool hasPartialForm(std::string_view file) {
    if (!file.starts_with('.') || !file.ends_with(suffix)) return false;
    std::string_view rest = file.substr(1, file.size() - 1 - suffix.size());
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view digits = rest.substr(dot + 1);
    if (digits.empty() || digits.size() > 10) return false;
    uint64_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    return id <= std::numeric_limits<uint32_t>::max();
}

}  // namespace

std::string partialFileName(const std::string& name, uint32_t id) {
    return "." + name + "." + std::to_string(id) + std::string(suffix);
}

PartialFile PartialFile::create(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        File file;
        try {
            file = File::createExclusive(path);
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::file_exists || attempt > 0) throw;
            std::error_code statError;
            // A link itself is removed, never its target; a folder or a held file stays, and so the creation fails.
            if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, statError))) {
                std::filesystem::remove(path, statError);
            } else {
                removeUnlessLocked(path);
            }
            continue;
        }
        // Another receiver's cleaning may take the new file before it is locked here: then create it again.
        if (file.tryLock() && file.isAt(path)) return PartialFile(std::move(file));
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), "cannot create " + path.filename().string());
}

void removeStalePartialFiles(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator items(folder, error);
    if (error) return;
    for (auto it = items; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return;
        if (!hasPartialForm(it->path().filename().string())) continue;
        std::error_code statError;
        if (!std::filesystem::is_regular_file(it->symlink_status(statError)) || statError) continue;
        removeUnlessLocked(it->path());
    }
}

}  // namespace kelpo
