#pragma once
// A list of records kept as one JSON array in one private file: pretty-printed, keys sorted, dates
// ISO-8601, bytes base64. A missing or damaged file reads as empty; before a save replaces a file that
// exists but cannot be read, that file is moved aside (name + ".damaged-" + UTC time) and logged, so
// its entries are not lost silently. No lock and no cache: load and save do blocking I/O on the
// caller's thread; of two writers the later atomic rename wins.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelpo {

namespace listfile {
/// The whole file; nothing when it is missing or cannot be read.
std::optional<std::string> read(const std::filesystem::path& url);
/// Moves a file that exists but did not decode to a name beside it and logs it. Throws the file
/// system's error when it cannot be moved (the file is then not overwritten).
void moveAside(const std::filesystem::path& url);
/// Writes the text through SecureFile::write (folders 0700, file 0600, atomic).
void write(const std::filesystem::path& url, const std::string& text);
}  // namespace listfile

/// T must convert to and from nlohmann::json (to_json / from_json).
template <class T>
class JSONListFile {
public:
    explicit JSONListFile(std::filesystem::path url) : url_(std::move(url)) {}

    const std::filesystem::path& url() const { return url_; }

    /// The list in the file, in file order; empty when the file is missing, unreadable or any entry
    /// does not decode. Never fails.
    std::vector<T> load() const { return decode(listfile::read(url_)).value_or(std::vector<T>{}); }

    /// Replaces the file with the list. Throws nlohmann::json::exception when a value cannot be
    /// encoded (text that is not UTF-8) and the file system's error when writing fails; after a failed
    /// write the old file is still in place.
    void save(const std::vector<T>& items) const {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& item : items) array.push_back(item);
        std::string text = array.dump(2);
        if (std::filesystem::exists(std::filesystem::symlink_status(url_)) && !decode(listfile::read(url_)))
            listfile::moveAside(url_);
        listfile::write(url_, text);
    }

private:
    static std::optional<std::vector<T>> decode(const std::optional<std::string>& text) {
        if (!text) return std::nullopt;
        try {
            auto root = nlohmann::json::parse(*text);
            if (!root.is_array()) return std::nullopt;
            std::vector<T> items;
            items.reserve(root.size());
            for (const auto& element : root) items.push_back(element.template get<T>());
            return items;
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    }

    std::filesystem::path url_;
};

}  // namespace kelpo
