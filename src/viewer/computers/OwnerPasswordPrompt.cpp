/*
 * Collects a password and reports the user's decision through two callbacks, without checking the
 * password or closing itself. The submit callback gets no argument: the password stays in the
 * field until takePassword() moves it out.
 */
#include "viewer/computers/OwnerPasswordPrompt.hpp"

#include <QByteArray>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "viewer/computers/SheetParts.hpp"

namespace kelpo::viewer {

OwnerPasswordPrompt::OwnerPasswordPrompt(const QString& reason, std::function<void()> submit,
                                         std::function<void()> cancel, QWidget* parent)
    : QDialog(parent), submit_(std::move(submit)), cancelAction_(std::move(cancel)) {
    QVBoxLayout* layout = sheet::setUp(this, QStringLiteral("Password"), 360);
    // Window modality needs a parent to block, so a prompt without one blocks the whole
    // application.
    if (parent == nullptr) setWindowModality(Qt::ApplicationModal);
    layout->addWidget(sheet::text("Enter your password to " + reason + ".", Qt::PlainText, this));

    field_ = new QLineEdit(this);
    field_->setEchoMode(QLineEdit::Password);
    field_->setPlaceholderText("Password");
    layout->addWidget(field_);

    cancel_ = sheet::button("Cancel", this);
    ok_ = sheet::button("OK", this);
    ok_->setDefault(true);
    ok_->setEnabled(false);
    layout->addLayout(sheet::buttonRow({cancel_, ok_}));

    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) { ok_->setEnabled(!text.isEmpty()); });
    connect(ok_, &QPushButton::clicked, this, [this] {
        if (!field_->text().isEmpty() && submit_) submit_();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    field_->setFocus();
    sheet::fitSize(this);
}

void OwnerPasswordPrompt::takePassword(std::string& out) {
    QString text = field_->text();
    field_->clear();  // the field lets go of its buffer, so `text` holds the only reference to it
    QByteArray utf8 = text.toUtf8();
    // Writable data() detaches a shared QString, so clearing the field first matters: otherwise
    // the zeros could land in a fresh copy.
    std::fill(text.data(), text.data() + text.size(), QChar(0));
    out.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
    utf8.fill('\0');
}

// The base class isn't called, so the dialog stays open until its owner closes it.
void OwnerPasswordPrompt::reject() {
    if (cancelAction_) cancelAction_();
}

}  // namespace kelpo::viewer
