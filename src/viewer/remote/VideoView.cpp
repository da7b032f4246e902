#include "viewer/remote/VideoView.hpp"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyleHints>
#include <QWheelEvent>

namespace kelpo::viewer {
namespace {

// X11 and Wayland key codes are the kernel's plus 8.
constexpr quint32 keycodeOffset = 8;

std::optional<InputCapture::Button> hostButton(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton: return InputCapture::Button::primary;
        case Qt::RightButton: return InputCapture::Button::secondary;
        case Qt::NoButton: return std::nullopt;
        default: return InputCapture::Button::other;
    }
}

// The keyboard's caps lock before a key, where the platform's key events carry it: X11's key events
// hold the X modifier state before the key, Wayland's the xkb modifiers, both with the lock at bit 1.
// Elsewhere nothing: the view keeps its own toggle.
std::optional<bool> capsLockBefore(const QKeyEvent& event, const QString& platform) {
    constexpr quint32 lockMask = 0x2;
    if (platform != "xcb" && !platform.startsWith("wayland")) return std::nullopt;
    return (event.nativeModifiers() & lockMask) != 0;
}

}  // namespace

VideoView::VideoView(QWidget* parent) : QWidget(parent), platform_(QGuiApplication::platformName()) {
    QPointer<VideoView> self(this);
    feed_ = std::make_shared<VideoFeed>([self] {
        // On the decoder's worker: the guard is only copied here and read on the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self) self->update();
            },
            Qt::QueuedConnection);
    });
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    setMinimumSize(160, 90);
}

VideoView::~VideoView() = default;

void VideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    bool fresh = false;
    if (auto frame = feed_->takeFrame()) {
        frame_ = std::move(frame);
        fresh = true;
    }
    auto [target, pixels] = placePicture();
    qreal ratio = devicePixelRatioF();
    // Bars only: the picture covers the rest. Their inner edges are the picture's, on pixel boundaries.
    const double w = width(), h = height();
    const QRectF bars[] = {QRectF(0, 0, w, target.top()), QRectF(0, target.bottom(), w, h - target.bottom()),
                           QRectF(0, target.top(), target.left(), target.height()),
                           QRectF(target.right(), target.top(), w - target.right(), target.height())};
    for (const QRectF& bar : bars)
        if (bar.width() > 0 && bar.height() > 0) painter.fillRect(bar, Qt::black);
    if (!frame_ || pixels.isEmpty()) {
        painter.fillRect(target, Qt::black);
        return;
    }
    // After a resize the kept picture is converted again at the new size.
    if (frame_->width != pixels.width() || frame_->height != pixels.height()) {
        auto resized = feed_->convert(frame_->picture, pixels.width(), pixels.height());
        if (!resized) {
            painter.fillRect(target, Qt::black);
            return;
        }
        frame_ = std::move(resized);
    }
    // The image reads the frame's pixels in place.
    QImage image(frame_->pixels->data(), frame_->width, frame_->height, frame_->stride, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    painter.drawImage(target.topLeft(), image);
    if (fresh) {
        ++shown_;
        if (onPainted_) onPainted_(frame_->picture);
    }
}

void VideoView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placePicture();
}

VideoGeometry::PixelGrid VideoView::pixelGrid() const {
    const qreal ratio = devicePixelRatioF();
    const QPointF corner = mapTo(window(), QPointF(0, 0));
    return {ratio, corner.x() * ratio, corner.y() * ratio};
}

QRect VideoView::drawnPicture() const {
    auto drawn = feed_->input().drawnRect(width(), height(), pixelGrid());
    return QRect(drawn.x, drawn.y, drawn.width, drawn.height);
}

std::pair<QRectF, QSize> VideoView::placePicture() {
    const auto grid = pixelGrid();
    const auto drawn = feed_->input().drawnRect(width(), height(), grid);
    feed_->setTargetSize(drawn.width, drawn.height);
    // In view points, so that the painter lands each edge on its pixel boundary.
    QRectF target((drawn.x - grid.x) / grid.ratio, (drawn.y - grid.y) / grid.ratio, drawn.width / grid.ratio,
                  drawn.height / grid.ratio);
    return {target, QSize(drawn.width, drawn.height)};
}

void VideoView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    // Plain moves count only while the window is active; a drag belongs to the view that took the press.
    if (event->buttons() == Qt::NoButton && !isActiveWindow()) return;
    feed_->input().mouseMove(event->position().x(), event->position().y(), width(), height(), pixelGrid());
}

void VideoView::button(QMouseEvent* event, bool down) {
    event->accept();
    auto which = hostButton(event->button());
    if (!which) return;
    QPointF at = event->position();
    int count = down ? clicks_.press(static_cast<int>(event->button()), at.x(), at.y(), event->timestamp(),
                                     static_cast<uint64_t>(QGuiApplication::styleHints()->mouseDoubleClickInterval()))
                     : clicks_.current();
    feed_->input().mouseButton(*which, down, at.x(), at.y(), width(), height(), count, pixelGrid());
}

void VideoView::mousePressEvent(QMouseEvent* event) { button(event, true); }
void VideoView::mouseDoubleClickEvent(QMouseEvent* event) { button(event, true); }
void VideoView::mouseReleaseEvent(QMouseEvent* event) { button(event, false); }

void VideoView::wheelEvent(QWheelEvent* event) {
    event->accept();
    if (!event->pixelDelta().isNull()) {
        feed_->input().scroll(event->pixelDelta().x(), event->pixelDelta().y(), true);
    } else {
        // One wheel step is 120 eighths of a degree.
        feed_->input().scroll(event->angleDelta().x() / 120.0, event->angleDelta().y() / 120.0, false);
    }
}

void VideoView::keyPressEvent(QKeyEvent* event) {
    event->accept();
    if (event->nativeScanCode() < keycodeOffset) return;
    feed_->input().key(event->nativeScanCode() - keycodeOffset, true, capsLockBefore(*event, platform_));
}

void VideoView::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    // A held key repeats as further presses; the releases between them are not real.
    if (event->isAutoRepeat() || event->nativeScanCode() < keycodeOffset) return;
    feed_->input().key(event->nativeScanCode() - keycodeOffset, false, capsLockBefore(*event, platform_));
}

void VideoView::focusOutEvent(QFocusEvent* event) {
    feed_->input().releaseAll();
    QWidget::focusOutEvent(event);
}

bool VideoView::focusNextPrevChild(bool) { return false; }

bool VideoView::event(QEvent* event) {
    // Every key goes to the host, shortcuts of the window's own included.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void VideoView::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void VideoView::dropEvent(QDropEvent* event) {
    event->acceptProposedAction();
    if (onDrop_) onDrop_(event->mimeData()->urls(), event->position(), QSizeF(size()));
}

}  // namespace kelpo::viewer
