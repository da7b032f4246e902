// Remote browsing: listing requests and answers, download requests and serving them.
#include <algorithm>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/connection/Errors.hpp"
#include "core/platform/NameText.hpp"
#include "core/platform/Text.hpp"
#include "core/files/FileTransfer.hpp"

namespace kelpo {
namespace {

constexpr const char* cannotRead = "cannot read that folder";

// A failure is a JSON object and a listing is a JSON array; handleListing tells the two apart by
// that shape alone.
Bytes failureDocument() {
    nlohmann::json document = {{"error", cannotRead}};
    return bytesOf(document.dump());
}

// Strict about types: a missing field, a size of -1 or a size of 1.5 rejects the row. Sizes above
// the signed 64-bit maximum are clamped, so 9223372036854775808 becomes 9223372036854775807.
std::optional<FileTransfer::Entry> entryOf(const nlohmann::json& item) {
    if (!item.is_object()) return std::nullopt;
    auto name = item.find("name");
    auto dir = item.find("dir");
    auto size = item.find("size");
    if (name == item.end() || !name->is_string() || dir == item.end() || !dir->is_boolean() || size == item.end())
        return std::nullopt;
    uint64_t bytes = 0;
    if (size->is_number_unsigned()) {
        bytes = size->get<uint64_t>();
    } else if (size->is_number_integer() && size->get<int64_t>() >= 0) {
        bytes = static_cast<uint64_t>(size->get<int64_t>());
    } else {
        return std::nullopt;
    }
    bytes = std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    return FileTransfer::Entry{name->get<std::string>(), dir->get<bool>(), bytes};
}

// One bad row rejects the whole answer. An empty array is a valid result, an empty folder, and
// differs from nullopt.
std::optional<std::vector<FileTransfer::Entry>> entriesOf(const nlohmann::json& document) {
    if (!document.is_array()) return std::nullopt;
    std::vector<FileTransfer::Entry> entries;
    entries.reserve(document.size());
    for (const auto& item : document) {
        auto entry = entryOf(item);
        if (!entry) return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace

std::vector<FileTransfer::Entry> FileTransfer::list(const std::string& path, std::stop_token stop) {
    auto pending = std::make_shared<PendingListing>();
    uint32_t id = 0;
    {
        std::lock_guard guard(lock_);
        if (endedReason_) throw DVError::rejected(*endedReason_);
        id = takeID();
        // Registered before the request goes out, since handleListing drops an answer whose id it
        // does not find.
        listings_[id] = pending;
    }
    ByteWriter body;
    body.u32(id).bytes(bytesOf(path));
    sendFrame(Kind::list, body.data);

    std::unique_lock guard(lock_);
    // The predicate is checked before sleeping, so an answer or a cancelAll that came between
    // sending and this wait is not missed.
    wake_.wait(guard, stop, [&] { return pending->done; });
    // An answer that arrives together with the stop still wins, because done is tested rather than
    // the token. Erasing the entry makes handleListing ignore a late answer; if it has already
    // taken the entry, its own reference keeps the object alive.
    if (!pending->done) {
        listings_.erase(id);
        throw Cancelled();
    }
    if (pending->error) throw DVError::rejected(*pending->error);
    return std::move(pending->entries);
}

void FileTransfer::get(const std::string& path) {
    uint32_t id = 0;
    std::optional<std::string> ended;
    {
        std::lock_guard guard(lock_);
        ended = endedReason_;
        if (!ended) {
            // The peer sends the file under the id chosen here. The top bit keeps it apart from
            // ids the peer's own counter hands out below 0x80000000: counter value 5 becomes
            // 0x80000005.
            id = takeID() | 0x8000'0000u;
            requested_[id] = safeName(path);
        }
    }
    if (ended) {
        report(safeName(path) + ": " + *ended);
        return;
    }
    ByteWriter body;
    body.u32(id).bytes(bytesOf(path));
    sendFrame(Kind::get, body.data);
}

std::optional<FileTransfer::Path> FileTransfer::resolve(const std::string& path) const {
    if (!browseRoot_) return std::nullopt;
    std::error_code error;
    // Appended as relative: a leading "/" must not replace the root.
    std::string relative = path;
    // "//docs/a" becomes "docs/a"; a path that is empty or only slashes becomes empty and so names
    // the root itself.
    relative.erase(0, relative.find_first_not_of('/') == std::string::npos ? relative.size()
                                                                             : relative.find_first_not_of('/'));
    // Links and ".." are resolved before the comparison below; checking the unresolved text would
    // miss a link inside the root that points out of it.
    Path resolved = std::filesystem::canonical(*browseRoot_ / relative, error);
    if (error) return std::nullopt;
    const std::string root = browseRoot_->string();
    const std::string candidate = resolved.string();
    if (candidate == root) return resolved;
    // The closing slash makes the match end at a whole component: with root "/srv/pub",
    // "/srv/pub/a" passes and "/srv/public" does not. A root of "/" already ends in one and must
    // not become "//".
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    if (candidate.starts_with(prefix)) return resolved;
    return std::nullopt;
}

Bytes FileTransfer::listingJSON(const std::string& path) const {
    auto folder = resolve(path);
    if (!folder) return failureDocument();
    std::error_code error;
    std::filesystem::directory_iterator items(*folder, error);
    if (error) return failureDocument();

    struct Row {
        Entry entry;
        std::string key;
    };
    std::vector<Row> rows;
    for (auto it = items; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return failureDocument();
        std::string name = it->path().filename().string();
        if (name.starts_with('.')) continue;
        // Hidden names do not count towards the cap. It applies in directory order, before
        // sorting, so the rows kept from a larger folder are not the first by name.
        if (rows.size() >= listingCap) break;
        // The item itself, never a link's target: a link shows as a file of size 0.
        std::error_code statError;
        auto status = it->symlink_status(statError);
        bool dir = !statError && std::filesystem::is_directory(status);
        uint64_t size = 0;
        if (!statError && std::filesystem::is_regular_file(status)) {
            size = it->file_size(statError);
            if (statError) size = 0;
        }
        std::string shown = decodeUTF8Lossy(bytesOf(name));
        rows.push_back(Row{Entry{shown, dir, size}, caseInsensitiveSortKey(shown)});
    }
    // Folders come first, then names by case-insensitive key; items with equal keys keep their
    // directory order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.entry.dir != b.entry.dir) return a.entry.dir;
        return a.key < b.key;
    });
    nlohmann::json document = nlohmann::json::array();
    for (const auto& row : rows) {
        document.push_back({{"name", row.entry.name}, {"dir", row.entry.dir}, {"size", row.entry.size}});
    }
    return bytesOf(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A folder that cannot be listed is answered too, with the failure document, so the peer's list()
// does not wait on.
void FileTransfer::handleList(uint32_t id, ByteReader& reader) {
    std::string path = stringOf(reader.rest());
    ByteWriter body;
    body.u32(id).bytes(listingJSON(path));
    sendFrame(Kind::listing, body.data);
}

void FileTransfer::handleListing(uint32_t id, ByteReader& reader) {
    Bytes payload = reader.rest();
    std::shared_ptr<PendingListing> pending;
    {
        std::lock_guard guard(lock_);
        auto found = listings_.find(id);
        if (found == listings_.end()) return;
        pending = std::move(found->second);
        listings_.erase(found);
    }
    // With exceptions off, bad JSON yields a discarded value instead of a throw, so control still
    // reaches the code below that wakes the waiter, here with the default message.
    auto document = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    std::optional<std::vector<Entry>> entries;
    std::string message = cannotRead;
    if (!document.is_discarded()) entries = entriesOf(document);
    if (!entries && document.is_object()) {
        auto error = document.find("error");
        if (error != document.end() && error->is_string()) message = error->get<std::string>();
    }
    {
        std::lock_guard guard(lock_);
        pending->done = true;
        if (entries) {
            pending->entries = std::move(*entries);
        } else {
            pending->error = message;
        }
    }
    wake_.notify_all();
}

void FileTransfer::handleGet(uint32_t id, ByteReader& reader) {
    auto file = resolve(stringOf(reader.rest()));
    std::error_code error;
    if (!file || !std::filesystem::is_regular_file(std::filesystem::status(*file, error))) {
        sendCancel(id, "not a readable file");
        return;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The served send holds the channel while it runs; without a shared owner (a test on the stack)
    // the destructor's join keeps `this` alive instead.
    std::shared_ptr<FileTransfer> self = weak_from_this().lock();
    std::vector<Server> finishedServers;  // joined after the lock is released
    std::lock_guard guard(lock_);
    // Checked under the lock that guards servers_: cancelAll stops just the threads it finds
    // there, so one added afterwards would miss its stop request.
    if (endedReason_) return;
    for (auto it = servers_.begin(); it != servers_.end();) {
        // Ended threads are collected at each new request, so the list does not keep one for every
        // download ever served.
        if (it->finished->load()) {
            finishedServers.push_back(std::move(*it));
            it = servers_.erase(it);
        } else {
            ++it;
        }
    }
    // Marked as being sent from the request on, so a cancel right behind it stops the file.
    beginSending(id);
    servers_.push_back(Server{std::jthread([this, self, id, path = *file, finished](std::stop_token stop) {
                                  bool failed = false;
                                  try {
                                      sendFile(path, std::nullopt, id, std::nullopt, stop, false);
                                  } catch (const std::exception&) {
                                      failed = true;
                                  }
                                  bool cancelled = false;
                                  std::optional<std::string> pending;
                                  {
                                      std::lock_guard inner(lock_);
                                      // Must come before endSending, which may erase the entry and
                                      // its cancelled mark with it.
                                      cancelled = isCancelled(id);
                                      pending = endSending(id);
                                  }
                                  if (pending) report(*pending);
                                  // The peer is told only of a failure it did not cause: after its
                                  // own cancel, the channel's end or a stop request, no cancel is
                                  // sent back.
                                  if (failed && !cancelled && !stop.stop_requested()) sendCancel(id, "could not be read");
                                  // Set last, after the final use of lock_, so a handleGet that
                                  // sees it can join this thread without a long wait.
                                  finished->store(true);
                              }),
                              finished});
}

}  // namespace kelpo
