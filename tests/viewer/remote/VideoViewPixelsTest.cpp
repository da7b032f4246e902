// The picture as the video view draws it, pixel by pixel, against the input it sends: at this program's
// own scale, and again in child processes at fractional and whole scale factors.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <sstream>

#include "core/media/VideoSamples.hpp"
#include "support/MediaFixtures.hpp"
#include "viewer/remote/ScaledRun.hpp"
#include "viewer/remote/VideoView.hpp"

using namespace kelpo;
using namespace kelpo::viewer;

namespace {

// A window holding the view below and right of a margin, as the toolbar places it in the program; at
// 1.5 the margins put the view's corner halfway into a screen pixel.
struct Shown {
    explicit Shown(QSize size) {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(13, 37, 0, 0);
        layout->setSpacing(0);
        view = new VideoView();
        layout->addWidget(view);
        window.resize(size);
        window.show();
    }
    QWidget window;
    VideoView* view = nullptr;
};

bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

bool dark(QRgb pixel) { return qRed(pixel) < 40 && qGreen(pixel) < 40 && qBlue(pixel) < 40; }

// The columns and rows of `area` (device pixels of the shot) that hold a pixel that is not black.
QRect pictureIn(const QImage& shot, QRect area) {
    int left = area.right() + 1, right = area.left() - 1, top = area.bottom() + 1, bottom = area.top() - 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (dark(shot.pixel(x, y))) continue;
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, y), bottom = std::max(bottom, y);
        }
    }
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

// Every screen pixel of the drawn picture sends a click, at a point of the picture inside that pixel, and
// no pixel of the bars beside it does. Clicks come as the windowing system gives them: at a screen
// pixel's corner (X11) or anywhere inside it (Wayland), in the window's points at its scale.
TEST(VideoViewPixels, EveryDrawnPixelAndOnlyThoseSendInput) {
    auto stream = kelpo::test::readAnnexB(kelpo::test::fixture("video-h264.h264"), false);
    auto format = VideoSamples::formatDescription(stream.parameterSets, VideoCodec::h264);
    ASSERT_TRUE(format);
    // Bars left and right; above and below; a few points above and below.
    for (QSize size : {QSize(1800, 457), QSize(613, 900), QSize(1013, 613)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        Shown shown(size);
        VideoView& view = *shown.view;
        std::vector<InputEvent> sent;
        view.feed()->setSend([&](const InputEvent& e) { sent.push_back(e); });
        view.feed()->setVideoSize(1280, 720);
        uint64_t pts = 0;
        for (const auto& sample : stream.samples)
            view.feed()->enqueue(*VideoSamples::sampleBuffer(sample, format, pts += 100'000));
        ASSERT_TRUE(waitFor([&] { return view.picturesShown() > 0; }));

        const qreal ratio = view.devicePixelRatioF();
        const QPointF origin = view.mapTo(&shown.window, QPointF(0, 0));
        QImage shot = shown.window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The screen pixels the view paints: the painter puts its edges on the nearest pixel boundaries.
        auto boundary = [&](double logical) { return static_cast<int>(std::floor(logical * ratio + 0.5)); };
        QRect area(QPoint(boundary(origin.x()), boundary(origin.y())),
                   QPoint(boundary(origin.x() + view.width()) - 1, boundary(origin.y() + view.height()) - 1));
        area &= shot.rect();
        const QRect drawn = pictureIn(shot, area);
        ASSERT_FALSE(drawn.isEmpty());
        EXPECT_EQ(view.drawnPicture(), drawn);
        // The bars are there: the picture keeps its aspect ratio.
        EXPECT_NEAR(drawn.width() / double(drawn.height()), 1280.0 / 720, 2.0 * 1280 / 720 / drawn.height());

        std::vector<int> columns{drawn.left() - 1, drawn.left(), drawn.center().x(), drawn.right(), drawn.right() + 1};
        std::vector<int> rows{drawn.top() - 1, drawn.top(), drawn.center().y(), drawn.bottom(), drawn.bottom() + 1};
        int pressed = 0;
        for (int column : columns) {
            for (int row : rows) {
                if (!area.contains(column, row)) continue;
                for (double within : {0.0, 0.6}) {
                    QPointF at((column + within) / ratio - origin.x(), (row + within) / ratio - origin.y());
                    if (!QRectF(view.rect()).contains(at)) continue;  // a point the view is not given
                    std::ostringstream where;
                    where << "pixel " << column << "," << row << " (drawn " << drawn.left() << "," << drawn.top()
                          << " " << drawn.width() << "x" << drawn.height() << "), " << within << " into it";
                    SCOPED_TRACE(where.str());
                    QMouseEvent press(QEvent::MouseButtonPress, at, view.mapToGlobal(at), Qt::LeftButton,
                                      Qt::LeftButton, Qt::NoModifier);
                    press.setTimestamp(static_cast<quint64>(100'000 * ++pressed));
                    QCoreApplication::sendEvent(&view, &press);
                    QMouseEvent release(QEvent::MouseButtonRelease, at, view.mapToGlobal(at), Qt::LeftButton,
                                        Qt::NoButton, Qt::NoModifier);
                    QCoreApplication::sendEvent(&view, &release);
                    auto events = std::exchange(sent, {});
                    if (!drawn.contains(column, row)) {
                        EXPECT_TRUE(events.empty());
                        continue;
                    }
                    if (events.size() != 2) {
                        ADD_FAILURE() << "a drawn pixel sent " << events.size() << " events, not a press and its release";
                        continue;
                    }
                    const auto& button = std::get<MouseButton>(events[0].value);
                    // The point sent, back on the screen: inside the pixel clicked.
                    double x = drawn.left() + button.x * drawn.width(), y = drawn.top() + button.y * drawn.height();
                    EXPECT_GE(x, column - 1e-3);
                    EXPECT_LE(x, column + 1 + 1e-3);
                    EXPECT_GE(y, row - 1e-3);
                    EXPECT_LE(y, row + 1 + 1e-3);
                }
            }
        }
    }
}

TEST(VideoViewPixels, AtFractionalAndWholeScaleFactors) {
    for (double factor : {1.25, 1.5, 1.75, 2.0})
        EXPECT_EQ(kelpo::viewer::test::failureAtScale("VideoViewPixels.EveryDrawnPixelAndOnlyThoseSendInput", factor), "");
}
