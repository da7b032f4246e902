/*
 * Takes a pasted pairing link and hands it to the ViewerModel, and words the question that
 * confirms such a link. The sheet keeps only the field's text; the error and the waiting state are
 * read from the model, whose observer runs render() just as each edit does. The sheet accepts
 * itself when the model reports success and otherwise stays open for another try.
 */
#include "viewer/computers/PairingSheet.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/platform/Bytes.hpp"
#include "core/platform/Text.hpp"
#include "core/trust/ViewerPairing.hpp"
#include "viewer/common/ViewerModel.hpp"
#include "viewer/computers/SheetParts.hpp"

namespace kelpo::viewer {
namespace {

/// Only spaces and tabs count as blank at either end; a line break does not.
bool blank(const QString& text) {
    // Empty text never enters the loop and so counts as blank.
    for (QChar c : text)
        if (c != u' ' && c != u'\t') return false;
    return true;
}

}  // namespace

QString pairingConfirmationTitle(const PairingLink& link) {
    return QStringLiteral("Pair with ") + QString::fromStdString(sanitizedName(link.hostName)) + QStringLiteral("?");
}

QString pairingConfirmationMessage(const PairingLink& link, const KnownHost::List& hosts) {
    QString tail = QStringLiteral("Relay ") + QString::fromStdString(link.relay.address()) +
                   QStringLiteral(" \u00b7 key ") + QString::fromStdString(shortFingerprint(link.hostFingerprint)) +
                   QStringLiteral(". Pair only if you just created this link on your own computer.");
    // A known computer of the same name puts the warning ahead of the relay and key details;
    // without one, those details are the whole message.
    std::optional<KnownHost> namesake = ViewerPairing::namesake(link, hosts);
    if (!namesake) return tail;
    return QStringLiteral("You already have a computer called ") + QString::fromStdString(sanitizedName(namesake->name)) +
           QStringLiteral(": this link is a DIFFERENT one. ") + tail;
}

PairingSheet::PairingSheet(std::shared_ptr<ViewerModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    QVBoxLayout* layout = sheet::setUp(this, QStringLiteral("Add a computer"), 460);
    layout->addWidget(sheet::title(QStringLiteral("Add a computer"), this));
    layout->addWidget(sheet::text(
        QStringLiteral("On the computer to control: Kelpo Host menu \u2192 <b>Pair a new device\u2026</b> \u2192 "
                       "<b>Copy link</b>. Paste it here; then click <b>Allow</b> on that computer."),
        Qt::RichText, this));
    auto* fieldRow = new QHBoxLayout;
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(QStringLiteral("kelpo://pair?\u2026"));
    paste_ = sheet::button(QStringLiteral("Paste"), this);
    fieldRow->addWidget(field_, 1);
    fieldRow->addWidget(paste_);
    layout->addLayout(fieldRow);
    error_ = sheet::errorLine(this);
    layout->addWidget(error_);
    cancel_ = sheet::button(QStringLiteral("Cancel"), this);
    pair_ = sheet::button(QStringLiteral("Pair"), this);
    pair_->setDefault(true);
    layout->addLayout(sheet::buttonRow({cancel_, pair_}));

    connect(paste_, &QPushButton::clicked, this, [this] { field_->setText(QApplication::clipboard()->text()); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(pair_, &QPushButton::clicked, this, [this] { startPairing(); });
    connect(field_, &QLineEdit::textChanged, this, [this] { render(); });
    observer_ = model_->observe([this] { render(); });
    render();
}

// The observer captures this sheet by bare pointer, so it must not outlive it.
PairingSheet::~PairingSheet() { model_->unobserve(observer_); }

void PairingSheet::showEvent(QShowEvent* event) {
    // An error left in the model by an earlier attempt would otherwise greet the user on opening.
    model_->clearPairingError();
    QString text = QApplication::clipboard()->text();
    if (text.startsWith(QStringLiteral("kelpo://pair"))) field_->setText(text);
    QDialog::showEvent(event);
}

void PairingSheet::render() {
    sheet::setError(error_, model_->pairingError());
    pair_->setText(model_->isPairing() ? QStringLiteral("Waiting for Allow\u2026") : QStringLiteral("Pair"));
    pair_->setEnabled(!blank(field_->text()) && !model_->isPairing());
    sheet::fitSize(this);
}

void PairingSheet::startPairing() {
    // render() keeps the button's enabled state in step with the text and the model, so this one
    // test turns away both a blank field and a second attempt during a running one.
    if (!pair_->isEnabled()) return;
    // The reply may come after the sheet is gone; the QPointer is null by then and the reply does
    // nothing.
    QPointer<PairingSheet> self(this);
    model_->pair(field_->text().toStdString(), [self](bool paired) {
        if (paired && self) self->accept();
    });
}

}  // namespace kelpo::viewer
