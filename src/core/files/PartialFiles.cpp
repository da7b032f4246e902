#include "core/files/PartialFiles.hpp"

#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

namespace kelpo {
namespace {

constexpr std::string_view suffix = ".kelpopart";

struct Claims {
    std::mutex lock;
    std::multiset<std::filesystem::path> paths;
};

Claims& claims() {
    static Claims shared;
    return shared;
}

/// One spelling per file, however its folder was written.
std::filesystem::path claimKey(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::absolute(path, ignored).lexically_normal();
}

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

PartialClaim::PartialClaim(const std::filesystem::path& partial) : partial_(claimKey(partial)) {
    std::lock_guard guard(claims().lock);
    claims().paths.insert(partial_);
}

PartialClaim::PartialClaim(PartialClaim&& other) noexcept : partial_(std::move(other.partial_)) {
    other.partial_.clear();
}

PartialClaim& PartialClaim::operator=(PartialClaim&& other) noexcept {
    if (this != &other) {
        release();
        partial_ = std::move(other.partial_);
        other.partial_.clear();
    }
    return *this;
}

PartialClaim::~PartialClaim() { release(); }

void PartialClaim::release() noexcept {
    if (partial_.empty()) return;
    std::lock_guard guard(claims().lock);
    if (auto found = claims().paths.find(partial_); found != claims().paths.end()) claims().paths.erase(found);
    partial_.clear();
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
        // A claim is taken before its file is created, so one checked under the lock cannot appear
        // between the check and the removal.
        std::lock_guard guard(claims().lock);
        if (claims().paths.count(claimKey(it->path())) > 0) continue;
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace kelpo
