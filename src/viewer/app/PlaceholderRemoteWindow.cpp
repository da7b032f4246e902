#include "viewer/app/PlaceholderRemoteWindow.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "core/platform/Text.hpp"
#include "viewer/app/ViewerModel.hpp"

namespace kelpo::viewer {

PlaceholderRemoteWindow::PlaceholderRemoteWindow(RemoteWindowSetup setup) : setup_(std::move(setup)) {
    setAttribute(Qt::WA_DeleteOnClose);
    auto host = setup_.model ? setup_.model->host(setup_.fingerprint) : std::nullopt;
    QString name = host ? QString::fromStdString(sanitizedName(host->name)) : QStringLiteral("Remote");
    setWindowTitle(name);
    resize(1280, 828);
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(name, this);
    label->setObjectName(QStringLiteral("hostName"));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

}  // namespace kelpo::viewer
