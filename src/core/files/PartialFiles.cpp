#include "core/files/PartialFiles.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "core/platform/NameText.hpp"

namespace kelpo {
namespace {

constexpr std::string_view suffix = ".kelpopart";
/// Copies of one partial name tried in one folder before an offer fails.
constexpr uint32_t maxCopies = 1'000;
constexpr size_t maxFileNameBytes = 255;

/// Digits of a number from 0 to `max` without leading zeros (but "0" itself).
bool isNumber(std::string_view digits, uint64_t max) {
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= max;
}

/// ".<name>.<id>.kelpopart" or ".<name>.<id>-<copy>.kelpopart" with a non-empty name, an id that fits
/// 32 bits and a copy from 2 to maxCopies.
bool hasPartialForm(std::string_view file) {
    if (!file.starts_with('.') || !file.ends_with(suffix)) return false;
    std::string_view rest = file.substr(1, file.size() - 1 - suffix.size());
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view id = rest.substr(dot + 1);
    if (const size_t dash = id.find('-'); dash != std::string_view::npos) {
        const std::string_view copy = id.substr(dash + 1);
        if (!isNumber(copy, maxCopies) || copy == "0" || copy == "1") return false;
        id = id.substr(0, dash);
    }
    return isNumber(id, std::numeric_limits<uint32_t>::max());
}

}  // namespace

std::string partialFileName(const std::string& name, uint32_t id, uint32_t copy) {
    std::string tail = "." + std::to_string(id);
    if (copy > 1) tail += "-" + std::to_string(copy);
    tail += suffix;
    // Cleaned names leave room for the first copy's tail only.
    if (1 + name.size() + tail.size() <= maxFileNameBytes) return "." + name + tail;
    std::string cut = prefixCharacters(name, name.size(), maxFileNameBytes - 1 - tail.size());
    return "." + (cut.empty() ? std::string("file") : cut) + tail;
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

// Never destroyed: a transfer thread may still end while exit handlers run.
Registry& registry() {
    static Registry* const shared = new Registry;
    return *shared;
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

PartialFile PartialFile::mark(const std::filesystem::path& path) {
    FolderMarks opened = FolderMarks::open(folderOf(path));
    const uint64_t mark = partialFileMark(path.filename().string());
    std::lock_guard guard(registry().lock);
    auto entry = heldFolder(opened);
    HeldFolder& folder = entry->second;
    // Held here already, or marked first by another process (a cleaning one included).
    const bool held = folder.held.contains(mark) || !folder.marks.hold(mark);
    if (held || folder.marks.heldElsewhere(mark)) {
        if (!held) folder.marks.release(mark);
        forgetIfUnused(entry);
        return PartialFile();
    }
    folder.held.insert(mark);
    PartialFile partial;
    partial.path_ = path;
    partial.folder_ = entry->first;
    partial.mark_ = mark;
    partial.held_ = true;
    return partial;
}

namespace {

/// Creates an empty file; false when something already has that name.
bool createdExclusive(const std::filesystem::path& path) {
    try {
        File::createExclusive(path);
        return true;
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::file_exists) throw;
        return false;
    }
}

/// Creates the marked partial file. False when the name stays taken: by a folder, or by a file that
/// came back after the one left there was removed.
bool createMarked(const std::filesystem::path& path) {
    if (createdExclusive(path)) return true;
    // Left by a receiver that ended: a link itself is removed, never its target.
    std::error_code statError;
    const auto status = std::filesystem::symlink_status(path, statError);
    if (!std::filesystem::is_symlink(status) && !std::filesystem::is_regular_file(status)) return false;
    std::filesystem::remove(path, statError);
    return createdExclusive(path);
}

}  // namespace

PartialFile PartialFile::create(const std::filesystem::path& folder, const std::string& name, uint32_t id) {
    for (uint32_t copy = 1; copy <= maxCopies; ++copy) {
        // Marked before it exists, so no cleaning can take the new file.
        PartialFile partial = mark(folder / partialFileName(name, id, copy));
        if (partial.held_ && createMarked(partial.path_)) return partial;
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), "cannot create " + partialFileName(name, id));
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : path_(std::move(other.path_)), folder_(other.folder_), mark_(other.mark_), held_(std::exchange(other.held_, false)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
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
