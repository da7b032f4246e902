#include "core/files/PartialFiles.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <set>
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

uint64_t partialFileMark(std::string_view fileName) {
    // FNV-1a: the same in every build and process.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : fileName) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

namespace {

/// The folders this process holds partial files in: one open of each, and the marks of the partial
/// files it holds there.
struct HeldFolder {
    FolderMarks marks;
    std::set<uint64_t> held;
};

struct Registry {
    std::mutex lock;
    std::map<std::pair<uint64_t, uint64_t>, HeldFolder> folders;
};

Registry& registry() {
    static Registry shared;
    return shared;
}

using Folders = std::map<std::pair<uint64_t, uint64_t>, HeldFolder>;

/// Under the registry's lock: the entry of an opened folder, made with `opened` when there is none.
Folders::iterator heldFolder(FolderMarks& opened) {
    auto [entry, made] = registry().folders.try_emplace(opened.identity());
    if (made) entry->second.marks = std::move(opened);
    return entry;
}

/// Under the registry's lock: forgets a folder entry that holds nothing.
void forgetIfUnused(Folders::iterator entry) {
    if (entry->second.held.empty()) registry().folders.erase(entry);
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

PartialFile PartialFile::create(const std::filesystem::path& path) {
    FolderMarks opened = FolderMarks::open(folderOf(path));
    const uint64_t mark = partialFileMark(path.filename().string());
    PartialFile partial;
    {
        std::lock_guard guard(registry().lock);
        auto entry = heldFolder(opened);
        HeldFolder& folder = entry->second;
        // Held here already, or marked first by another process (a cleaning one included).
        const bool held = folder.held.contains(mark) || !folder.marks.hold(mark);
        if (held || folder.marks.heldElsewhere(mark)) {
            if (!held) folder.marks.release(mark);
            forgetIfUnused(entry);
            throw std::system_error(std::make_error_code(std::errc::file_exists),
                                    "cannot create " + path.filename().string());
        }
        folder.held.insert(mark);
        partial = PartialFile(entry->first, mark);
    }
    // Marked before it exists, so no cleaning can take the new file.
    for (int attempt = 0;; ++attempt) {
        try {
            File::createExclusive(path);
            return partial;
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::file_exists || attempt > 0) throw;
        }
        // Left by a receiver that ended: a link itself is removed, never its target; a folder stays, and
        // so the creation fails.
        std::error_code statError;
        const auto status = std::filesystem::symlink_status(path, statError);
        if (std::filesystem::is_symlink(status) || std::filesystem::is_regular_file(status)) {
            std::filesystem::remove(path, statError);
        }
    }
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : folder_(other.folder_), mark_(other.mark_), held_(std::exchange(other.held_, false)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
    if (this != &other) {
        release();
        folder_ = other.folder_;
        mark_ = other.mark_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

PartialFile::~PartialFile() { release(); }

void PartialFile::release() noexcept {
    if (!std::exchange(held_, false)) return;
    std::lock_guard guard(registry().lock);
    auto entry = registry().folders.find(folder_);
    if (entry == registry().folders.end()) return;
    if (entry->second.held.erase(mark_) > 0) entry->second.marks.release(mark_);
    forgetIfUnused(entry);
}

void removeStalePartialFiles(const std::filesystem::path& folder) {
    FolderMarks opened;
    try {
        opened = FolderMarks::open(folder);
    } catch (const std::system_error&) {
        return;
    }
    std::error_code error;
    std::filesystem::directory_iterator items(folder, error);
    if (error) return;
    std::lock_guard guard(registry().lock);
    auto entry = heldFolder(opened);
    HeldFolder& held = entry->second;
    for (auto it = items; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        if (!hasPartialForm(name)) continue;
        std::error_code statError;
        if (!std::filesystem::is_regular_file(it->symlink_status(statError)) || statError) continue;
        const uint64_t mark = partialFileMark(name);
        // Marked while it is removed, so a receiver starting on that name meanwhile fails instead.
        if (held.held.contains(mark) || !held.marks.hold(mark)) continue;
        if (!held.marks.heldElsewhere(mark)) std::filesystem::remove(it->path(), statError);
        held.marks.release(mark);
    }
    forgetIfUnused(entry);
}

}  // namespace kelpo
