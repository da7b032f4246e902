#include "viewer/app/ComputersWindow.hpp"

#include <QCloseEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QVBoxLayout>

#include "core/platform/Text.hpp"
#include "viewer/app/RemoteAccessBar.hpp"
#include "viewer/app/ViewerLog.hpp"
#include "viewer/app/ViewerModel.hpp"

namespace kelpo::viewer {

ComputersWindow::ComputersWindow(std::shared_ptr<ViewerModel> model, RemoteAccess& access, Actions actions, QWidget* parent)
    : QMainWindow(parent), model_(std::move(model)), actions_(std::move(actions)) {
    setWindowTitle(QStringLiteral("Kelpo"));
    resize(420, 360);
    setMinimumSize(380, 280);

    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new QListWidget(content);
    message_ = new QLabel(content);
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setContentsMargins(14, 4, 14, 4);
    bar_ = new RemoteAccessBar(access, content);
    layout->addWidget(list_, 1);
    layout->addWidget(message_);
    layout->addWidget(bar_);
    setCentralWidget(content);

    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        QByteArray fingerprint = item->data(Qt::UserRole).toByteArray();
        if (actions_.openHost) actions_.openHost(Bytes(fingerprint.begin(), fingerprint.end()));
    });
    observer_ = model_->observe([this] { render(); });
    render();
}

ComputersWindow::~ComputersWindow() { model_->unobserve(observer_); }

void ComputersWindow::render() {
    list_->clear();
    for (const auto& host : model_->hosts()) {
        auto* item = new QListWidgetItem(QString::fromStdString(sanitizedName(host.name)), list_);
        item->setData(Qt::UserRole, QByteArray(reinterpret_cast<const char*>(host.hostFingerprint.data()),
                                               static_cast<qsizetype>(host.hostFingerprint.size())));
    }
    std::optional<std::string> text = model_->hostsSaveError();
    if (!text) text = model_->linkError();
    if (!text) text = model_->pairingError();
    message_->setText(text ? QString::fromStdString(*text) : QString());
    message_->setVisible(text.has_value());
}

void ComputersWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (event->spontaneous()) return;
    model_->startPresence();
    if (actions_.shown) actions_.shown();
}

void ComputersWindow::closeEvent(QCloseEvent* event) {
    log("computers window closed");
    model_->stopPresence();
    QMainWindow::closeEvent(event);
}

}  // namespace kelpo::viewer
