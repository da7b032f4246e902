#pragma once
// The remote window's picture: the host's screen painted aspect-fit on black, each decoded picture
// converted once (on the decoder's worker, at the size it is painted) and drawn
// without further copies, and local mouse, scroll and key input over
// it turned into the host's input events. Files dropped on it are handed to `onDrop`.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/media/VideoPicture.hpp"
#include "viewer/remote/VideoFeed.hpp"

namespace kelpo::viewer {

class VideoView final : public QWidget {
    Q_OBJECT
public:
    /// A dropped file list with the drop point in view coordinates (origin top left).
    using OnDrop = std::function<void(const QList<QUrl>& urls, QPointF point, QSizeF viewSize)>;

    explicit VideoView(QWidget* parent = nullptr);
    ~VideoView() override;

    /// What the controller drives; lives as long as the view.
    std::shared_ptr<VideoFeed> feed() const { return feed_; }
    void setOnDrop(OnDrop onDrop) { onDrop_ = std::move(onDrop); }
    /// The windowing platform whose key events are read (the application's by default).
    void setKeyboardPlatform(QString platform) { platform_ = std::move(platform); }
    /// Called after each newly painted picture (measurements).
    void setOnPainted(std::function<void(const VideoPicture&)> onPainted) { onPainted_ = std::move(onPainted); }
    /// Pictures painted so far (each at most once).
    int64_t picturesShown() const { return shown_; }
    /// The device pixels of the view's window the picture is drawn on.
    QRect drawnPicture() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void button(QMouseEvent* event, bool down);
    /// Where the view's pixels lie in its window.
    VideoGeometry::PixelGrid pixelGrid() const;
    /// The picture's place in the view and its size in device pixels, which later pictures are
    /// converted to.
    std::pair<QRectF, QSize> placePicture();

    std::shared_ptr<VideoFeed> feed_;
    std::optional<VideoFrame> frame_;
    ClickCounter clicks_;
    OnDrop onDrop_;
    std::function<void(const VideoPicture&)> onPainted_;
    int64_t shown_ = 0;
    QString platform_;
};

}  // namespace kelpo::viewer
