/*
 * Reads and writes text and file lists on the system clipboard and counts its changes. The count
 * rises on the clipboard's change signal and on each write made here, so one write can move it by
 * more than one: only a difference has meaning.
 */
#include "viewer/remote/QtPasteboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace kelpo::viewer {
namespace {

// Every URL when all of them are local files; nothing otherwise.
std::vector<std::filesystem::path> localFiles(const QList<QUrl>& urls) {
    std::vector<std::filesystem::path> out;
    for (const auto& url : urls) {
        // One web link among the URLs empties the whole result, so a mixed copy does not count as
        // files.
        if (!url.isLocalFile()) return {};
        out.emplace_back(url.toLocalFile().toStdString());
    }
    return out;
}

QList<QUrl> copiedFiles(const QMimeData& data) {
    QList<QUrl> urls;
    const auto lines = QString::fromUtf8(data.data(QtPasteboard::copiedFilesType)).split('\n', Qt::SkipEmptyParts);
    for (qsizetype i = 1; i < lines.size(); ++i) urls.push_back(QUrl(lines[i].trimmed()));
    return urls;
}

}  // namespace

QtPasteboard::QtPasteboard() {
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { ++changes_; });
}

std::vector<std::filesystem::path> QtPasteboard::files() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr) return {};
    if (data->hasUrls()) return localFiles(data->urls());
    if (data->hasFormat(copiedFilesType)) return localFiles(copiedFiles(*data));
    return {};
}

std::optional<std::string> QtPasteboard::text() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
}

void QtPasteboard::writeText(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    ++changes_;
}

void QtPasteboard::writeFiles(const std::vector<std::filesystem::path>& files) {
    QList<QUrl> urls;
    QByteArray copied = "copy";
    for (const auto& file : files) {
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(file.string())));
        // The encoded form turns a line break in a file name into %0A, so each URL keeps to one
        // line.
        copied += "\n" + urls.back().toEncoded();
    }
    auto* data = new QMimeData();
    data->setUrls(urls);
    data->setData(copiedFilesType, copied);
    // The clipboard takes ownership of data, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(data);
    ++changes_;
}

}  // namespace kelpo::viewer
