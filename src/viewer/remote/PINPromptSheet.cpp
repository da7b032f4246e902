/*
 * Builds a fixed-size, window-modal PIN form and routes its outcomes to two callbacks given at
 * construction. The Connect button, also reached by Return, leads to `send()`; the Cancel button,
 * Escape and a window close lead to `reject()`. Neither path hides the dialog or clears the field,
 * so the sheet stays up as it is until its owner acts.
 */
#include "viewer/remote/PINPromptSheet.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "viewer/remote/Icons.hpp"

namespace kelpo::viewer {

PINPromptSheet::PINPromptSheet(const std::string& hostName, const std::string& problem,
                               const std::optional<std::string>& warning, std::function<void(const std::string&)> submit,
                               std::function<void()> cancel, QWidget* parent)
    : QDialog(parent), submit_(std::move(submit)), cancel_(std::move(cancel)) {
    setWindowModality(Qt::WindowModal);
    setFixedWidth(360);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(20, 20, 20, 20);

    // Widgets and rows are made without a parent; adding them to the sheet's layout hands them to
    // the sheet, which deletes them.
    auto* titleRow = new QHBoxLayout();
    auto* icon = new QLabel();
    icon->setPixmap(themeIcon("lock.fill").pixmap(16, 16));
    auto* title = new QLabel(QString::fromStdString(hostName + " asks for its connection PIN"));
    // A label otherwise guesses whether its text is rich text, so markup in a host name would be
    // rendered instead of shown.
    title->setTextFormat(Qt::PlainText);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    titleRow->addWidget(icon);
    titleRow->addWidget(title, 1);
    layout->addLayout(titleRow);

    if (warning) {
        warning_ = new QLabel(QString::fromStdString(*warning));
        warning_->setTextFormat(Qt::PlainText);
        warning_->setWordWrap(true);
        warning_->setStyleSheet("color: orange;");
        auto* row = new QHBoxLayout();
        auto* sign = new QLabel();
        sign->setPixmap(themeIcon("exclamationmark.triangle.fill").pixmap(16, 16));
        row->addWidget(sign, 0, Qt::AlignTop);
        row->addWidget(warning_, 1);
        layout->addLayout(row);
    }

    field_ = new QLineEdit();
    field_->setEchoMode(QLineEdit::Password);
    field_->setPlaceholderText("PIN");
    layout->addWidget(field_);

    if (!problem.empty()) {
        problem_ = new QLabel(QString::fromStdString(problem));
        problem_->setTextFormat(Qt::PlainText);
        problem_->setWordWrap(true);
        problem_->setStyleSheet("color: red;");
        layout->addWidget(problem_);
    }

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancelButton = new QPushButton("Cancel");
    // Push buttons in a dialog are auto-default; without this, Return with the focus on Cancel
    // would cancel instead of connecting.
    cancelButton->setAutoDefault(false);
    connect_ = new QPushButton("Connect");
    connect_->setDefault(true);
    // `textChanged` fires only on a change, so the state for the empty field is set here.
    connect_->setEnabled(false);
    buttons->addWidget(cancelButton);
    buttons->addWidget(connect_);
    layout->addLayout(buttons);

    QObject::connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) { connect_->setEnabled(!text.isEmpty()); });
    QObject::connect(connect_, &QPushButton::clicked, this, [this] { send(); });
    QObject::connect(cancelButton, &QPushButton::clicked, this, [this] { reject(); });
    field_->setFocus();
    // Its texts never change: fixed at the height they take, since a window manager offers to maximize
    // a window it may resize.
    layout->activate();
    // Wrapped labels make the height depend on the width, here the 360 set above; with neither
    // warning nor problem the plain size hint serves.
    setFixedSize(width(), layout->hasHeightForWidth() ? layout->totalHeightForWidth(width())
                                                      : layout->totalSizeHint().height());
}

void PINPromptSheet::send() {
    if (field_->text().isEmpty()) return;
    submit_(field_->text().toStdString());
}

// The base class's `reject()` is deliberately not called, as it would hide the dialog; an empty
// `cancel_` makes this do nothing.
void PINPromptSheet::reject() {
    if (cancel_) cancel_();
}

}  // namespace kelpo::viewer
