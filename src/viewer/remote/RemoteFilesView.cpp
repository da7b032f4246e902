/*
 * Shows the folder listing kept by browser_ and passes the user's clicks back to it. The
 * constructor builds the widgets, connects them, installs the model's two callbacks, draws once
 * and starts the first load. After that a change in the model calls render(), which copies its
 * state into the widgets, so a click on Back goes through browser_->back() and comes back as a
 * redraw. shown_ is the copy of the entries the rows were built from, and both list handlers use
 * it to turn a row number into an entry.
 */
#include "viewer/remote/RemoteFilesView.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <limits>

#include "viewer/common/TextStyles.hpp"
#include "viewer/remote/Icons.hpp"

namespace kelpo::viewer {

RemoteFilesView::RemoteFilesView(std::shared_ptr<RemoteController> controller, const std::string& hostName,
                                 QWidget* parent)
    : QDialog(parent), browser_(RemoteFilesBrowser::create(std::move(controller), hostName)) {
    setWindowModality(Qt::WindowModal);
    setFixedSize(520, 460);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(16, 16, 16, 16);

    auto* header = new QHBoxLayout();
    back_ = new QToolButton();
    back_->setIcon(themeIcon("chevron.left"));
    title_ = new QLabel();
    title_->setTextFormat(Qt::PlainText);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    // Ignored drops the text's own width from the layout, so a long path cannot push the other
    // header widgets aside; renderTitle() cuts the text to the space left.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    progress_ = new QProgressBar();
    // An empty range makes the bar a busy indicator, as a listing reports no progress.
    progress_->setRange(0, 0);
    progress_->setMaximumWidth(60);
    progress_->setTextVisible(false);
    header->addWidget(back_);
    header->addWidget(title_, 1);
    header->addWidget(progress_);
    layout->addLayout(header);

    error_ = new QLabel();
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setStyleSheet("color: red;");
    layout->addWidget(error_);

    list_ = new QTreeWidget();
    list_->setColumnCount(2);
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Otherwise the size column, being last, would take the spare width meant for the names.
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    layout->addWidget(list_, 1);

    auto* footer = new QHBoxLayout();
    auto* note = new QLabel("Downloads go to your Downloads folder.");
    QFont caption = note->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    note->setFont(caption);
    setTextStyle(note, TextStyle::secondary);
    auto* close = new QPushButton("Close");
    // Keeps Enter on Download: an auto-default Close button would become the default while it has
    // the focus.
    close->setAutoDefault(false);
    download_ = new QPushButton("Download");
    download_->setDefault(true);
    footer->addWidget(note);
    footer->addStretch(1);
    footer->addWidget(close);
    footer->addWidget(download_);
    layout->addLayout(footer);

    connect(back_, &QToolButton::clicked, this, [this] { browser_->back(); });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(download_, &QPushButton::clicked, this, [this] {
        // canDownload() also guarantees that the selection holds a value before it is
        // dereferenced.
        if (browser_->canDownload()) browser_->open(*browser_->selection());
    });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
        auto items = list_->selectedItems();
        int row = items.isEmpty() ? -1 : list_->indexOfTopLevelItem(items.first());
        std::optional<FileTransfer::Entry> entry;
        if (row >= 0 && static_cast<size_t>(row) < shown_.size()) entry = shown_[static_cast<size_t>(row)];
        // select() leads to render(), so it is skipped when the model already has this entry. With
        // no row selected, row is -1 and the entry stays empty, which clears the model's
        // selection.
        if (entry != browser_->selection()) browser_->select(entry);
    });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        int row = list_->indexOfTopLevelItem(item);
        // Takes folders as well as files, unlike Download; open() tells them apart.
        if (row >= 0 && static_cast<size_t>(row) < shown_.size()) browser_->open(shown_[static_cast<size_t>(row)]);
    });

    // Set before load(), which reports a change before it returns: either loading has begun or
    // there is no connection.
    browser_->setOnChange([this] { render(); });
    browser_->setOnDismiss([this] { reject(); });
    render();
    browser_->load();
}

RemoteFilesView::~RemoteFilesView() {
    // browser() hands out shared ownership, so the model may outlive the sheet; its callbacks hold
    // a bare pointer to the sheet and must go first.
    browser_->setOnChange(nullptr);
    browser_->setOnDismiss(nullptr);
}

QString RemoteFilesView::byteCount(uint64_t size) {
    // The formatter takes a signed number, so a size above the signed maximum is capped rather
    // than turning negative. In an English locale 1500000 gives "1.5 MB".
    auto limited = static_cast<qint64>(std::min<uint64_t>(size, static_cast<uint64_t>(std::numeric_limits<qint64>::max())));
    return QLocale().formattedDataSize(limited, 1, QLocale::DataSizeSIFormat);
}

void RemoteFilesView::renderTitle() {
    QString text = QString::fromStdString(browser_->title());
    // Cut on the left, so the end of the path, the current folder, stays readable. The full text
    // is in the tooltip and the window title.
    title_->setText(title_->fontMetrics().elidedText(text, Qt::ElideLeft, std::max(title_->width(), 40)));
    // A tooltip reads markup in whatever looks like it: folder names from the host are escaped, so they
    // show as they are.
    title_->setToolTip("<p style='white-space:pre'>" + text.toHtmlEscaped() + "</p>");
    setWindowTitle(text);
}

void RemoteFilesView::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    renderTitle();
}

void RemoteFilesView::render() {
    back_->setEnabled(browser_->canGoBack());
    renderTitle();
    progress_->setVisible(browser_->loading());
    error_->setVisible(browser_->error().has_value());
    error_->setText(QString::fromStdString(browser_->error().value_or("")));
    // Loading, error and selection changes come here too; rebuilding the rows for them would lose
    // the highlighted row and the scroll position.
    if (shown_ != browser_->entries()) {
        shown_ = browser_->entries();
        // Clearing a list with a selected row would otherwise signal a selection change and call
        // select(), and so render(), from inside this one.
        QSignalBlocker quiet(list_);
        list_->clear();
        // Row i must stay shown_[i]; sorting the widget itself would make the handlers open the
        // wrong entry.
        for (const auto& entry : shown_) {
            auto* item = new QTreeWidgetItem(list_);
            item->setIcon(0, themeIcon(entry.dir ? "folder.fill" : "doc"));
            item->setText(0, QString::fromStdString(entry.name));
            if (!entry.dir) {
                item->setText(1, byteCount(entry.size));
                item->setForeground(1, textColour(list_->palette(), TextStyle::secondary, QPalette::Base));
                item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
            }
        }
    }
    // The model drops its selection as soon as a folder is left, while the old rows stay until the
    // new listing arrives, so the highlight is removed separately.
    if (!browser_->selection()) {
        QSignalBlocker quiet(list_);
        list_->clearSelection();
    }
    download_->setEnabled(browser_->canDownload());
}

}  // namespace kelpo::viewer
