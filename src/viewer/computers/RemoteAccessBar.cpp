/*
 * Mirrors a shared RemoteAccess object and holds no copy of its status. A click on the switch goes
 * to that object, and render() redraws the widgets from what it reports, once at construction and
 * again whenever the observer runs. The observer is registered last, when the widgets it touches
 * exist.
 */
#include "viewer/computers/RemoteAccessBar.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "viewer/common/RemoteAccess.hpp"
#include "viewer/common/TextStyles.hpp"

namespace kelpo::viewer {

RemoteAccessBar::RemoteAccessBar(RemoteAccess& access, QWidget* parent) : QWidget(parent), access_(access) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    stack->addWidget(divider);

    auto* row = new QWidget(this);
    auto* rowLayout = new QVBoxLayout(row);
    rowLayout->setContentsMargins(14, 8, 14, 8);
    rowLayout->setSpacing(2);
    toggle_ = new QCheckBox(QStringLiteral("Allow remote access to this computer"), row);
    caption_ = new QLabel(row);
    caption_->setTextFormat(Qt::PlainText);
    QFont small = caption_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    caption_->setFont(small);
    setTextStyle(caption_, TextStyle::secondary);
    rowLayout->addWidget(toggle_);
    rowLayout->addWidget(caption_);
    stack->addWidget(row);

    error_ = new QLabel(this);
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setFont(small);
    error_->setStyleSheet(QStringLiteral("color: red;"));
    error_->setContentsMargins(14, 0, 14, 6);
    stack->addWidget(error_);

    // Listens to clicked, which only a user's action emits. With toggled, the setChecked call in
    // render() would come back here and set the access again.
    connect(toggle_, &QCheckBox::clicked, this, [this](bool on) { access_.set(on); });
    // The status can change outside this program while it is in the background, for example in the
    // system's settings, so it is read again on return.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) access_.refreshStatus();
    });
    observer_ = access_.observe([this] { render(); });
    render();
}

// The observer captures this bar, so it must be removed before the bar goes.
RemoteAccessBar::~RemoteAccessBar() { access_.unobserve(observer_); }

// Any status without a case of its own gets the general invitation.
QString RemoteAccessBar::caption(int status) {
    switch (static_cast<RemoteAccess::Status>(status)) {
        case RemoteAccess::Status::enabled:
            return QStringLiteral("Kelpo Host is on: find it in the menu bar.");
        case RemoteAccess::Status::requiresApproval:
            return QStringLiteral("Allow Kelpo in System Settings \u2192 Login Items.");
        default:
            return QStringLiteral("Let your other devices see and control this computer.");
    }
}

void RemoteAccessBar::render() {
    setVisible(access_.available());
    // A click has already flipped the box by itself; this puts it back to the real status. While
    // approval is pending the box stays unticked.
    toggle_->setChecked(access_.status() == RemoteAccess::Status::enabled);
    caption_->setText(caption(static_cast<int>(access_.status())));
    error_->setVisible(access_.error().has_value());
    error_->setText(access_.error() ? QString::fromStdString(*access_.error()) : QString());
}

}  // namespace kelpo::viewer
