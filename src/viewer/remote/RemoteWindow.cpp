/*
 * Draws the window of one remote host from the controller's state and turns toolbar, panel, sheet
 * and drop actions into calls on the controller. The controller reports a change to its observer,
 * and render() then copies the state into the pages, panels, switches and PIN sheet. Whether the
 * host is paired comes from model_: refresh() reads it into host_, and an empty host_ selects the
 * not-paired page. A session begins through connectSession(), called when a paired window first
 * appears, when its host is paired again, or from the panel's Connect button. It is stopped on
 * close, on unpairing, when the PIN is not entered, and in the destructor.
 */
#include "viewer/remote/RemoteWindow.hpp"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "core/platform/Paths.hpp"
#include "viewer/common/QtMainExecutor.hpp"
#include "viewer/remote/Icons.hpp"
#include "viewer/remote/PINPromptSheet.hpp"
#include "viewer/remote/PulseAudioOutput.hpp"
#include "viewer/remote/QtPasteboard.hpp"
#include "viewer/remote/RemoteFilesView.hpp"
#include "viewer/remote/RevealFile.hpp"
#include "viewer/remote/SoundSetting.hpp"
#include "viewer/remote/VideoView.hpp"

namespace kelpo::viewer {
namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

QLabel* plainLabel(const QString& content = {}) {
    auto* label = new QLabel(content);
    // Host names and other outside text go into these labels; plain text keeps anything that looks
    // like markup from being rendered.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A light translucent panel with rounded corners over the picture.
QFrame* materialFrame(const char* name, int radius) {
    auto* frame = new QFrame();
    frame->setObjectName(name);
    // The rule is tied to the object name, so the background and rounded corners apply to the
    // frame and not to the widgets inside it.
    frame->setStyleSheet(
        QString("#%1 { background-color: rgba(236, 236, 236, 225); color: black; border-radius: %2px; }").arg(name).arg(radius));
    return frame;
}

// The window's first size: 1024 x 640 points, or less in the same proportions where the screen's free
// area is smaller (at twice the scale a 1920 x 1200 screen has 960 x 600 points). A tenth of that area
// is left for the frame, which is not known before the window is shown.
QSize firstSize(const QScreen* screen) {
    const QSize usual(1024, 640);
    if (screen == nullptr) return usual;
    const QSize room = screen->availableGeometry().size() * 0.9;
    // With 960 x 600 points free, room is 864 x 540 and the result is 864 x 540, both sides scaled
    // by 0.84375. With 1366 x 768 free, room is about 1229 x 691 and the usual size stays.
    if (room.isEmpty() || (usual.width() <= room.width() && usual.height() <= room.height())) return usual;
    return usual.scaled(room, Qt::KeepAspectRatio);
}

}  // namespace

// `folder` goes both ways: the dialog opens there, and after a choice it holds the folder of the
// first file, for next time. Cancelling leaves it alone and returns an empty list.
std::vector<std::filesystem::path> RemoteWindow::chooseFiles(QWidget* parent, QString& folder) {
    QFileDialog dialog(parent, "Send File", folder);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setLabelText(QFileDialog::Accept, "Send");
    std::vector<std::filesystem::path> files;
    if (dialog.exec() != QDialog::Accepted) return files;
    const QStringList chosen = dialog.selectedFiles();
    for (const QString& file : chosen) files.emplace_back(file.toStdString());
    // The folder of what was chosen, not the one shown: a typed or pasted path may lie elsewhere.
    if (!chosen.isEmpty()) folder = QFileInfo(chosen.first()).absolutePath();
    return files;
}

// Leaves the registry, PIN confirmation and file chooser callbacks unset; the constructor fills
// them in because they depend on the window or its model.
RemoteController::Environment RemoteWindow::programEnvironment() {
    RemoteController::Environment env;
    env.main = qtMainExecutor();
    env.schedule = qtSchedule();
    // Takes a copy of the executor, so env.main has to be set before this.
    env.makeSession = viewerSessions(env.main);
    env.pasteboard = std::make_shared<QtPasteboard>();
    env.audioOutput = pulseAudioOutput();
    env.readSound = readSoundSetting;
    env.storeSound = storeSoundSetting;
    env.reveal = revealFile;
    env.downloads = [] { return paths::downloads(); };
    env.clipboardFolder = [] { return paths::clipboardFiles(); };
    return env;
}

RemoteWindow::RemoteWindow(Bytes fingerprint, Model model, bool startViewOnly, QWidget* parent)
    : RemoteWindow(std::move(fingerprint), std::move(model), startViewOnly, programEnvironment(), parent) {}

RemoteWindow::RemoteWindow(Bytes fingerprint, Model model, bool startViewOnly, RemoteController::Environment environment,
                           QWidget* parent)
    : QMainWindow(parent),
      fingerprint_(std::move(fingerprint)),
      model_(std::move(model)),
      startViewOnly_(startViewOnly),
      sendFolder_(std::make_shared<QString>(QDir::homePath())) {
    // These two come from the model whatever the environment carried, while a file chooser already
    // supplied is kept.
    environment.setSessionActivity = model_.setSessionActivity;
    environment.confirmEmailPIN = model_.confirmEmailPIN;
    if (!environment.chooseFiles) {
        // The closure lives in the controller, which the files sheet shares, so it holds the
        // window through a pointer that turns null when the window goes; the answer is then an
        // empty list.
        QPointer<RemoteWindow> self(this);
        // The folder is shared: the window may go while the chooser runs.
        environment.chooseFiles = [self, folder = sendFolder_] {
            return self ? chooseFiles(self, *folder) : std::vector<std::filesystem::path>{};
        };
    }
    // The order matters: build() hands the video feed to the controller, and render() writes to
    // the widgets build() makes, so observing starts after both. No session starts here; that
    // waits for the first showEvent().
    controller_ = RemoteController::create(std::move(environment));
    build();
    controller_->observe([this] { render(); });
    host_ = model_.host(fingerprint_);
    render();
}

RemoteWindow::~RemoteWindow() {
    // Stopped while the widgets and members still exist, since a change reported by stop() runs
    // render().
    controller_->stop();
    // The sheets are children of the window, and Qt would delete them only after this class's
    // members are gone. Deleting them here lets their destructors run while those members are
    // still valid.
    if (pinSheet_) delete pinSheet_.data();
    if (filesSheet_) delete filesSheet_.data();
}

void RemoteWindow::build() {
    setMinimumSize(480, 320);
    resize(firstSize(screen()));
    pages_ = new QStackedWidget();
    pages_->setStyleSheet("QStackedWidget { background: black; }");
    setCentralWidget(pages_);

    // The widgets of this page share one grid cell and so lie on top of each other, later ones
    // above earlier ones. The video has to be added first, or it would cover the panel, the banner
    // and the transfer line.
    auto* screen = new QWidget();
    auto* grid = new QGridLayout(screen);
    grid->setContentsMargins(0, 0, 0, 0);
    video_ = new VideoView();
    // Must come before the first session, as the controller installs the view's input hook when it
    // starts one.
    controller_->setVideoView(video_->feed());
    video_->setOnDrop([this](const QList<QUrl>& urls, QPointF point, QSizeF size) { dropped(urls, point, size); });
    grid->addWidget(video_, 0, 0);

    panel_ = materialFrame("centerPanel", 16);
    auto* panelLayout = new QVBoxLayout(panel_);
    panelLayout->setContentsMargins(28, 28, 28, 28);
    panelLayout->setSpacing(12);
    panelIcon_ = new QLabel();
    panelTitle_ = plainLabel();
    QFont bold = panelTitle_->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.25);
    panelTitle_->setFont(bold);
    panelText_ = plainLabel();
    panelButton_ = new QPushButton();
    for (QWidget* w : std::initializer_list<QWidget*>{panelIcon_, panelTitle_, panelText_, panelButton_})
        panelLayout->addWidget(w, 0, Qt::AlignHCenter);
    grid->addWidget(panel_, 0, 0, Qt::AlignCenter);
    connect(panelButton_, &QPushButton::clicked, this, [this] {
        // One button serves both panels. The pause is tested first, in the same order as in
        // render(), so the action matches the label: "Take back" claims the running session,
        // "Connect" starts a new one.
        if (controller_->pausedBy()) {
            if (auto session = controller_->session()) session->claim();
        } else if (host_) {
            connectSession(*host_);
        }
        video_->setFocus();  // keys go to the host again
    });

    banner_ = materialFrame("addedBanner", 12);
    auto* bannerLayout = new QHBoxLayout(banner_);
    bannerLayout->setContentsMargins(12, 12, 12, 12);
    bannerLayout->setSpacing(10);
    auto* bannerIcon = new QLabel();
    bannerIcon->setPixmap(themeIcon("person.badge.plus").pixmap(20, 20));
    bannerText_ = plainLabel();
    bannerText_->setWordWrap(true);
    auto* bannerClose = new QToolButton();
    bannerClose->setObjectName("bannerClose");
    bannerClose->setIcon(themeIcon("xmark"));
    bannerClose->setAutoRaise(true);
    bannerLayout->addWidget(bannerIcon, 0, Qt::AlignTop);
    bannerLayout->addWidget(bannerText_, 1);
    bannerLayout->addWidget(bannerClose, 0, Qt::AlignTop);
    // The holder gives the banner its distance from the window's edges. render() shows and hides
    // the holder through the banner's parent, so the nesting here and the lookup there have to
    // change together.
    auto* bannerHolder = new QWidget();
    auto* holderLayout = new QVBoxLayout(bannerHolder);
    holderLayout->setContentsMargins(12, 12, 12, 12);
    holderLayout->addWidget(banner_);
    grid->addWidget(bannerHolder, 0, 0, Qt::AlignTop);
    connect(bannerClose, &QToolButton::clicked, this, [this] { controller_->dismissAddedBanner(); });

    auto* transferFrame = materialFrame("transferLine", 14);
    auto* transferLayout = new QHBoxLayout(transferFrame);
    transferLayout->setContentsMargins(14, 8, 14, 8);
    transfer_ = plainLabel();
    transferLayout->addWidget(transfer_);
    // Two levels lie above the label, frame and holder, which is why render() goes up two parents
    // to hide the whole line.
    auto* transferHolder = new QWidget();
    auto* transferHolderLayout = new QHBoxLayout(transferHolder);
    transferHolderLayout->setContentsMargins(12, 12, 12, 12);
    transferHolderLayout->addWidget(transferFrame);
    grid->addWidget(transferHolder, 0, 0, Qt::AlignBottom | Qt::AlignHCenter);
    pages_->addWidget(screen);

    auto* notPaired = plainLabel("This computer is no longer paired.");
    notPaired->setAlignment(Qt::AlignCenter);
    notPaired->setMinimumSize(400, 200);
    notPaired->setStyleSheet("color: white;");
    // The order of the two addWidget() calls sets the page numbers render() uses: 0 for the
    // screen, 1 for this notice.
    pages_->addWidget(notPaired);

    auto* toolbar = addToolBar("Remote");
    toolbar->setObjectName("remoteToolbar");
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A switch that is on is filled with the accent, as toolbars of the desktop show it; the style's own
    // checked look is a faint frame that is easily missed.
    toolbar->setStyleSheet("#remoteToolbar QToolButton:checked { background-color: palette(highlight); "
                           "color: palette(highlighted-text); border-radius: 4px; }");
    control_ = toolbar->addAction(switchIcon("cursorarrow.click.2"), "Control");
    control_->setCheckable(true);
    control_->setToolTip("Send mouse and keyboard to the remote computer");
    sendFile_ = toolbar->addAction(themeIcon("square.and.arrow.up"), "Send File\u2026");
    sendFile_->setToolTip("Send files to the remote computer (or drop them on the screen); they land in its Downloads/Kelpo");
    files_ = toolbar->addAction(themeIcon("folder"), "Files");
    files_->setToolTip("Browse the remote computer's home folder and download files");
    sound_ = toolbar->addAction(themeIcon("speaker.wave.2"), "Sound");
    sound_->setCheckable(true);
    sound_->setToolTip("Play the remote computer's sound here");
    clipboard_ = toolbar->addAction(themeIcon("doc.on.clipboard"), "Clipboard");
    clipboard_->setCheckable(true);
    clipboard_->setToolTip("Share copy and paste with the remote computer");
    // toggled also fires when render() sets the check mark. rendering_ separates that from a
    // click; without it a redraw would be sent back to the controller as if the user had switched
    // something.
    connect(control_, &QAction::toggled, this, [this](bool on) {
        if (!rendering_) controller_->setControl(on);
    });
    connect(sound_, &QAction::toggled, this, [this](bool on) {
        if (!rendering_) controller_->setSound(on);
    });
    connect(clipboard_, &QAction::toggled, this, [this](bool on) {
        if (!rendering_) controller_->setShareClipboard(on);
    });
    connect(sendFile_, &QAction::triggered, this, [this] { controller_->chooseAndUpload(); });
    connect(files_, &QAction::triggered, this, [this] { showFiles(); });
}

void RemoteWindow::render() {
    rendering_ = true;
    const auto& c = *controller_;
    if (!host_) {
        pages_->setCurrentIndex(1);
        setWindowTitle("This computer is no longer paired.");
        for (QToolBar* bar : findChildren<QToolBar*>()) bar->hide();
        // Cleared before the sheets are closed, because closing them can change the controller's
        // state and bring on another render().
        rendering_ = false;
        closeSheets();
        return;
    }
    pages_->setCurrentIndex(0);
    for (QToolBar* bar : findChildren<QToolBar*>()) bar->show();
    // The title bar has one line: the host's name, then the status.
    setWindowTitle(text(host_->name) + " \u2014 " + text(c.status()));

    // Being paused wins over the PIN notice when both are set, as the two share one panel.
    if (c.pausedBy()) {
        panelIcon_->setPixmap(themeIcon("pause.circle").pixmap(40, 40));
        panelTitle_->setText(text(*c.pausedBy() + " is using " + host_->name));
        panelText_->setText(text("You'll get the screen back when " + *c.pausedBy() + " disconnects."));
        panelButton_->setText("Take back");
        panel_->show();
    } else if (c.pinNotEntered()) {
        panelIcon_->setPixmap(themeIcon("lock.circle").pixmap(40, 40));
        panelTitle_->setText(text(host_->name + " asks for its connection PIN"));
        panelText_->setText("Nobody typed it, so this computer stopped connecting.");
        panelButton_->setText("Connect");
        panel_->show();
    } else {
        panel_->hide();
    }
    banner_->parentWidget()->setVisible(c.addedBanner().has_value());
    bannerText_->setText(text(c.addedBanner().value_or("")));
    transfer_->parentWidget()->parentWidget()->setVisible(c.transfer().has_value());
    transfer_->setText(text(c.transfer().value_or("")));

    control_->setChecked(c.control());
    sound_->setChecked(c.sound());
    sound_->setIcon(themeIcon(c.sound() ? "speaker.wave.2" : "speaker.slash"));
    clipboard_->setChecked(c.shareClipboard());
    rendering_ = false;
    renderPINSheet();
}

// Sheets have nothing to show over the not-paired notice; a PIN sheet closed so counts as dismissed.
void RemoteWindow::closeSheets() {
    // This change calls render(), and so this method, a second time from inside; the prompt is
    // empty by then, so it goes no deeper.
    if (controller_->pinPrompt()) controller_->setPinPrompt(std::nullopt);
    for (QDialog* sheet : std::initializer_list<QDialog*>{pinSheet_, filesSheet_}) {
        if (!sheet) continue;
        sheet->hide();
        sheet->deleteLater();
    }
    // Forgotten at once, although the objects live until the event loop deletes them, so that a
    // new sheet can be made in the meantime.
    pinSheet_ = nullptr;
    filesSheet_ = nullptr;
    pinSheetProblem_.reset();
}

void RemoteWindow::renderPINSheet() {
    const auto& prompt = controller_->pinPrompt();
    // render() also runs for changes such as the status line's tick. While the prompt is unchanged
    // the open sheet is left alone, which keeps what the user has typed; a different prompt text
    // replaces the sheet.
    if (pinSheet_ && prompt == pinSheetProblem_) return;
    if (pinSheet_) {
        pinSheet_->hide();
        // The sheet's own callback clears the prompt and so arrives here while it is still
        // running. Deleting the sheet right away would destroy it under its caller, so it is
        // hidden now and deleted later.
        pinSheet_->deleteLater();
        pinSheet_ = nullptr;
    }
    pinSheetProblem_ = prompt;
    if (!prompt || !host_) return;
    // Looked up afresh, since host_ dates from the last refresh() and the need for the warning may
    // have changed since.
    auto current = model_.host(fingerprint_);
    std::optional<std::string> warning;
    if (current && current->needsFirstPINWarning()) warning = current->firstPINWarning();
    // Held weakly, so a sheet neither keeps the controller alive nor acts on one that is gone.
    std::weak_ptr<RemoteController> weak = controller_;
    pinSheet_ = new PINPromptSheet(
        host_->name, *prompt, warning,
        [weak](const std::string& pin) {
            auto controller = weak.lock();
            if (!controller) return;
            // Clearing the prompt is what closes the sheet, by way of render().
            controller->setPinPrompt(std::nullopt);
            if (auto session = controller->session()) session->sendPIN(pin);
        },
        [weak] {
            auto controller = weak.lock();
            if (!controller) return;
            controller->setPinPrompt(std::nullopt);
            controller->stop();
            // Set after stop(), which ends the status timer, so no later tick writes over this
            // text.
            controller->setStatus("PIN not entered");
        },
        this);
    pinSheet_->show();
}

PINPromptSheet* RemoteWindow::pinSheet() const { return pinSheet_; }
RemoteFilesView* RemoteWindow::filesSheet() const { return filesSheet_; }

void RemoteWindow::showFiles() {
    // One files sheet at a time. The sheet deletes itself on closing, which empties filesSheet_
    // and lets the next click open a new one.
    if (filesSheet_ || !host_) return;
    filesSheet_ = new RemoteFilesView(controller_, host_->name, this);
    filesSheet_->setAttribute(Qt::WA_DeleteOnClose);
    filesSheet_->show();
}

void RemoteWindow::connectSession(const KnownHost& host) {
    std::shared_ptr<const DeviceIdentity> identity;
    try {
        // Loading the identity can fail by throwing or by returning null. Both end on the status
        // line, so start() is never given a null identity.
        identity = model_.identity();
    } catch (const std::exception& error) {
        controller_->identityFailed(error.what());
        return;
    }
    if (!identity) {
        controller_->identityFailed("no identity");
        return;
    }
    controller_->start(host, std::move(identity));
}

void RemoteWindow::refresh() {
    bool had = host_.has_value();
    host_ = model_.host(fingerprint_);
    // host_ is already empty here, so a render() caused by stop() shows the not-paired page. A
    // host that stays paired keeps its session and is just redrawn, with a new name for example.
    if (had && !host_) controller_->stop();
    render();
    // Paired again while shown: its content appears, and with it the session.
    if (!had && host_ && appeared_) appear();
}

void RemoteWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Qt sends a show event each time the window is shown again, but the session is to start once.
    // The flag is set even without a host, so that refresh() can start the session if the host is
    // paired later.
    if (appeared_) return;
    appeared_ = true;
    if (host_) appear();
}

void RemoteWindow::appear() {
    // Set before connecting, so a window opened as view-only has Control off from the session's
    // first moment. Pairing again while shown returns the switch to this starting choice.
    controller_->setControl(!startViewOnly_);
    connectSession(*host_);
    video_->setFocus();
}

void RemoteWindow::closeEvent(QCloseEvent* event) {
    // Closing a window may merely hide it, so the session is ended here and not left to the
    // destructor.
    controller_->stop();
    QMainWindow::closeEvent(event);
}

void RemoteWindow::dropped(const QList<QUrl>& urls, QPointF point, QSizeF size) {
    // Empty when the drop was outside the picture; the files are still sent, without a drop point.
    // Files dropped together share one point.
    auto at = controller_->normalized(point.x(), point.y(), size.width(), size.height());
    for (const QUrl& url : urls) {
        // Links dragged from a browser, for instance, name no local file and are skipped without
        // stopping the rest.
        if (!url.isLocalFile()) continue;
        controller_->upload(url.toLocalFile().toStdString(), at);
    }
}

}  // namespace kelpo::viewer
