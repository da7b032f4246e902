#pragma once
// One running viewer per user: the first start listens on a local socket in the user's runtime folder;
// a later start hands its links, host name and "--view-only" to it and exits. Only connections from
// the same user are heard. Main thread only.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;

namespace kelpo::viewer {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    /// What a later start asks of the running one.
    struct Request {
        std::vector<std::string> links;
        std::optional<std::string> host;
        /// The later start's "--view-only".
        bool viewOnly = false;
        bool operator==(const Request&) const = default;
    };

    /// The socket: "kelpo-viewer.socket" in $XDG_RUNTIME_DIR, else in a folder of our own in the
    /// system's temporary folder (made 0700, refused unless ours and private). Empty when neither is usable.
    static QString defaultSocketPath();

    /// Hands the request to the instance listening at `path`; false when none answers in time.
    static bool forward(const QString& path, const Request& request, int timeoutMilliseconds = 3000);

    explicit SingleInstance(std::function<void(const Request&)> received, QObject* parent = nullptr);
    ~SingleInstance() override;

    /// Listens at `path` (user-only). A socket file already there is replaced only when connecting to
    /// it is refused (its instance has gone); false when another instance serves it, or on failure.
    bool listen(const QString& path);

    static QByteArray encode(const Request& request);
    static std::optional<Request> decode(const QByteArray& data);

    /// How long listen() waits for an instance already at the path to answer.
    static constexpr int probeMilliseconds = 3000;
    /// Largest request read; a longer one is dropped.
    static constexpr qint64 maximumRequest = 64 * 1024;

private:
    void accept();

    std::function<void(const Request&)> received_;
    QLocalServer* server_ = nullptr;
};

}  // namespace kelpo::viewer
