#pragma once
// The remote files sheet: the host's home folder, one folder at a time, with Back, Close and Download.

#include <QDialog>

#include <memory>

#include "viewer/remote/RemoteFilesBrowser.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QTreeWidget;

namespace kelpo::viewer {

class RemoteFilesView final : public QDialog {
    Q_OBJECT
public:
    /// Loads the home folder at once.
    RemoteFilesView(std::shared_ptr<RemoteController> controller, const std::string& hostName, QWidget* parent = nullptr);
    ~RemoteFilesView() override;

    const std::shared_ptr<RemoteFilesBrowser>& browser() const { return browser_; }
    QTreeWidget* list() const { return list_; }
    QPushButton* downloadButton() const { return download_; }
    QToolButton* backButton() const { return back_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* errorLabel() const { return error_; }
    QProgressBar* progress() const { return progress_; }

    /// A size as the byte-count text of files (decimal units).
    static QString byteCount(uint64_t size);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();
    void renderTitle();

    std::shared_ptr<RemoteFilesBrowser> browser_;
    QToolButton* back_ = nullptr;
    QLabel* title_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* error_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QPushButton* download_ = nullptr;
    std::vector<FileTransfer::Entry> shown_;
};

}  // namespace kelpo::viewer
