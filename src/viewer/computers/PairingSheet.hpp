#pragma once
// The sheet in which the user pastes a pairing link and pairs, and the texts of the confirmation that a
// link opened by the desktop asks for. The pairing, its errors and the host list are the model's.

#include <QDialog>

#include <memory>

#include "core/trust/KnownHost.hpp"
#include "core/trust/PairingLink.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kelpo::viewer {

class ViewerModel;

/// "Pair with <name>?" for a link.
QString pairingConfirmationTitle(const PairingLink& link);
/// The relay, the short key and, when a known host of another identity bears the link's name, the warning.
QString pairingConfirmationMessage(const PairingLink& link, const KnownHost::List& hosts);

class PairingSheet final : public QDialog {
    Q_OBJECT
public:
    /// A window-modal sheet over `parent`; the field starts empty and is prefilled when it shows.
    PairingSheet(std::shared_ptr<ViewerModel> model, QWidget* parent);
    ~PairingSheet() override;

    QLineEdit* field() const { return field_; }
    QPushButton* pasteButton() const { return paste_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* pairButton() const { return pair_; }
    QLabel* errorLabel() const { return error_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void startPairing();

    std::shared_ptr<ViewerModel> model_;
    size_t observer_ = 0;
    QLineEdit* field_ = nullptr;
    QPushButton* paste_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* pair_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace kelpo::viewer
