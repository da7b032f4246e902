/*
 * Carries a later start's request to the running instance as one JSON object over a local socket.
 * The sender connects, writes and disconnects; the message has no length or end mark, so the
 * disconnect is what ends it. The receiver gathers the bytes of each connection in a buffer of its
 * own, then decodes them and calls received_. An empty path, the sign that no socket folder is
 * usable, makes both forward() and listen() return false.
 */
#include "viewer/app/SingleInstance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "core/platform/Paths.hpp"
#include "core/platform/PeerCredentials.hpp"

namespace kelpo::viewer {

QString SingleInstance::defaultSocketPath() {
    std::filesystem::path folder;
    if (auto runtime = paths::runtimeDirectory()) {
        folder = *runtime;
    } else {
        folder = QDir::tempPath().toStdString() + "/kelpo-viewer-" + std::to_string(::getuid());
        ::mkdir(folder.c_str(), 0700);
        struct stat info {};
        // The result of mkdir is ignored because the folder may exist already; this check decides.
        // lstat does not follow a symbolic link, so a link of that name fails S_ISDIR. Mode 0700
        // passes, since 0700 & 077 is 0, while 0755 leaves 055 and is refused.
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
            (info.st_mode & 077) != 0) {
            return {};
        }
    }
    return QString::fromStdString((folder / "kelpo-viewer.socket").string());
}

QByteArray SingleInstance::encode(const Request& request) {
    nlohmann::json object = {{"links", request.links}};
    if (request.host) object["host"] = *request.host;
    if (request.viewOnly) object["viewOnly"] = true;
    return QByteArray::fromStdString(object.dump());
}

std::optional<SingleInstance::Request> SingleInstance::decode(const QByteArray& data) {
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object and so is refused below. A missing key keeps its default and an unknown one is
    // ignored, but a known key of the wrong type refuses the whole request.
    auto object = nlohmann::json::parse(data.toStdString(), nullptr, false);
    if (!object.is_object()) return std::nullopt;
    Request request;
    auto links = object.find("links");
    if (links != object.end()) {
        if (!links->is_array()) return std::nullopt;
        for (const auto& link : *links) {
            if (!link.is_string()) return std::nullopt;
            request.links.push_back(link.get<std::string>());
        }
    }
    auto host = object.find("host");
    if (host != object.end()) {
        if (!host->is_string()) return std::nullopt;
        request.host = host->get<std::string>();
    }
    auto viewOnly = object.find("viewOnly");
    if (viewOnly != object.end()) {
        if (!viewOnly->is_boolean()) return std::nullopt;
        request.viewOnly = viewOnly->get<bool>();
    }
    return request;
}

// The timeout applies to each wait in turn, so with 3000 ms for connecting, writing and
// disconnecting a call can take about 9 seconds. True means that the bytes were written, not that
// the other side accepted them.
bool SingleInstance::forward(const QString& path, const Request& request, int timeoutMilliseconds) {
    if (path.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMilliseconds)) return false;
    QByteArray data = encode(request);
    socket.write(data);
    if (!socket.waitForBytesWritten(timeoutMilliseconds)) return false;
    socket.disconnectFromServer();
    // The disconnect may have completed at once, and waiting is only valid on a socket that is not
    // yet unconnected.
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMilliseconds);
    return true;
}

SingleInstance::SingleInstance(std::function<void(const Request&)> received, QObject* parent)
    : QObject(parent), received_(std::move(received)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::listen(const QString& path) {
    if (path.isEmpty()) return false;
    server_ = new QLocalServer(this);
    // No socket options: with them Qt binds in a temporary folder and renames the socket over `path`,
    // replacing a live instance's. The folder is private (defaultSocketPath); the socket is made 0600.
    if (!server_->listen(path)) {
        // The socket file is replaced only when connecting to it is refused: its instance has gone.
        // A live instance (or one that does not answer in time) keeps it.
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(probeMilliseconds)) return false;
        if (probe.error() != QLocalSocket::ConnectionRefusedError) return false;
        QLocalServer::removeServer(path);
        if (!server_->listen(path)) return false;
    }
    ::chmod(QFile::encodeName(path).constData(), 0600);
    // The signal comes from the event loop, so a connection made between listening and this line
    // is not missed.
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    // One signal can stand for several waiting connections, so the loop takes them until none is
    // left.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        auto peer = peerUserId(static_cast<int>(socket->socketDescriptor()));
        // A peer whose user cannot be determined is refused like one of another user, before
        // anything is read from it.
        if (!peer || *peer != ::getuid()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto buffer = std::make_shared<QByteArray>();
        QPointer<QLocalSocket> guarded(socket);
        // Collects what is still unread and schedules the socket's deletion. The size is checked
        // again because this last read can pass the limit: 65536 bytes are still decoded, 65537
        // are dropped.
        auto finish = [this, guarded, buffer] {
            if (!guarded) return;
            buffer->append(guarded->readAll());
            guarded->deleteLater();
            if (buffer->size() > maximumRequest) return;
            if (auto request = decode(*buffer)) received_(*request);
        };
        connect(socket, &QLocalSocket::readyRead, this, [guarded, buffer] {
            if (!guarded) return;
            buffer->append(guarded->readAll());
            if (buffer->size() > maximumRequest) guarded->abort();
        });
        connect(socket, &QLocalSocket::disconnected, this, finish);
        // A sender that writes and leaves quickly may be gone before the handlers above are
        // connected; its disconnected signal will not come again, so the request is finished here.
        if (socket->state() == QLocalSocket::UnconnectedState) finish();
        // A peer that neither sends nor leaves is dropped.
        QTimer::singleShot(5000, socket, [guarded] {
            if (guarded) guarded->abort();
        });
    }
}

}  // namespace kelpo::viewer
