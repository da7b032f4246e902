#include "viewer/remote/RevealFile.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QProcess>
#include <QStringList>
#include <QTemporaryFile>
#include <QUrl>

#include <algorithm>

#include "viewer/common/ViewerLog.hpp"

namespace kelpo::viewer {
namespace {

/// The last line of what the opener printed, from the end of its output file.
QString lastLine(QFile& output) {
    constexpr qint64 tail = 4096;
    output.seek(std::max<qint64>(0, output.size() - tail));
    const QStringList lines = QString::fromUtf8(output.read(tail)).split(u'\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last().trimmed();
}

/// xdg-open on one folder. Its output goes to a file of its own, never to the program's terminal
/// (without a file manager it tries one browser after another, a line each); a failure is one log line.
/// A file rather than a pipe: what the opener starts inherits it and may outlive the program.
class FolderOpener final : public QProcess {
public:
    explicit FolderOpener(QString folder) : QProcess(QCoreApplication::instance()), folder_(std::move(folder)) {
        output_.setFileTemplate(QDir::tempPath() + QStringLiteral("/kelpo-open-XXXXXX"));
        setStandardInputFile(QProcess::nullDevice());
        setProcessChannelMode(QProcess::MergedChannels);
        if (output_.open()) setStandardOutputFile(output_.fileName());
        else setStandardOutputFile(QProcess::nullDevice());
        connect(this, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) ended(QStringLiteral("xdg-open did not start"));
        });
        connect(this, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
            if (status == QProcess::NormalExit && code == 0) return ended({});
            const QString said = lastLine(output_);
            ended(!said.isEmpty() ? said : QStringLiteral("xdg-open exited with status %1").arg(code));
        });
        start(QStringLiteral("xdg-open"), {folder_});
    }

    ~FolderOpener() override {
        // The program ends first: the opener is stopped without a word, what it started runs on.
        if (state() == QProcess::NotRunning) return;
        disconnect(this, nullptr, this, nullptr);
        kill();
        waitForFinished(1000);
    }

private:
    void ended(const QString& failure) {
        if (!failure.isEmpty()) log(("cannot open " + folder_ + ": " + failure).toStdString());
        deleteLater();
    }

    QString folder_;
    QTemporaryFile output_;
};

}  // namespace

void revealFile(const std::filesystem::path& file) {
    const QUrl item = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    const QString folder = QString::fromStdString(file.parent_path().string());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        new FolderOpener(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                      QStringLiteral("/org/freedesktop/FileManager1"),
                                                      QStringLiteral("org.freedesktop.FileManager1"),
                                                      QStringLiteral("ShowItems"));
    call << QStringList{item.toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* done) {
        if (done->isError()) new FolderOpener(folder);
        done->deleteLater();
    });
}

}  // namespace kelpo::viewer
