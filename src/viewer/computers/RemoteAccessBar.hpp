#pragma once
// The remote-access switch along the bottom of the computers window: hidden unless the host program
// is installed; a switch with its title and a caption by status, and the last error in red below.

#include <QWidget>

class QCheckBox;
class QLabel;

namespace kelpo::viewer {

class RemoteAccess;

class RemoteAccessBar : public QWidget {
    Q_OBJECT
public:
    /// `access` must outlive the bar.
    explicit RemoteAccessBar(RemoteAccess& access, QWidget* parent = nullptr);
    ~RemoteAccessBar() override;

    /// The caption under the title for a status number (RemoteAccess::Status).
    static QString caption(int status);

    QCheckBox* toggle() const { return toggle_; }
    QLabel* captionLabel() const { return caption_; }
    QLabel* errorLabel() const { return error_; }

private:
    void render();

    RemoteAccess& access_;
    size_t observer_ = 0;
    QCheckBox* toggle_ = nullptr;
    QLabel* caption_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace kelpo::viewer
