#pragma once
// The system clipboard (QClipboard) as the clipboard watcher sees it. Files are read from and written
// as text/uri-list together with the file managers' copy format (x-special/gnome-copied-files).

#include <QObject>

#include "viewer/remote/ClipboardSync.hpp"

namespace kelpo::viewer {

class QtPasteboard final : public QObject, public Pasteboard {
    Q_OBJECT
public:
    /// The file managers' copy format: "copy", then one URL per line.
    static constexpr const char* copiedFilesType = "x-special/gnome-copied-files";

    QtPasteboard();

    int64_t changeCount() const override { return changes_; }
    std::vector<std::filesystem::path> files() const override;
    std::optional<std::string> text() const override;
    void writeText(const std::string& text) override;
    void writeFiles(const std::vector<std::filesystem::path>& files) override;

private:
    int64_t changes_ = 0;
};

}  // namespace kelpo::viewer
