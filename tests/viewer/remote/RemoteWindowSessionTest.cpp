// A real session shown in a remote window: the loopback relay, the host double (sending the H.264
// test stream, or recording input), and the window painting it or closing. With KELPO_SCREENSHOT set,
// the painted window is saved there.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

#include <cstdlib>

#include "core/media/VideoDecoder.hpp"
#include "support/MediaFixtures.hpp"
#include "viewer/common/QtMainExecutor.hpp"
#include "viewer/remote/LoopbackRig.hpp"
#include "viewer/remote/RemoteWindow.hpp"
#include "viewer/remote/VideoView.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::viewer::test;

namespace {

// The last picture of the stream, decoded apart from the session.
std::optional<VideoPicture> lastPicture(const kelpo::test::VideoStream& stream) {
    auto format = VideoSamples::formatDescription(stream.parameterSets, VideoCodec::h264);
    // The decoder hands pictures to its callback, possibly on another thread, so the write there
    // and the read at the end both take this mutex.
    std::mutex mutex;
    std::optional<VideoPicture> last;
    auto decoder = VideoDecoder::create([&](VideoPicture picture) {
        std::lock_guard lock(mutex);
        last = std::move(picture);
    });
    uint64_t pts = 0;
    // Timestamps start at 100000 and rise by 100000 a sample, exactly as the host double numbers
    // its frames. The test relies on this when it matches the painted picture by ptsMicros.
    for (const auto& sample : stream.samples) decoder->submit(*VideoSamples::sampleBuffer(sample, format, pts += 100'000));
    // Without this wait, `last` could still be empty or hold an earlier picture.
    decoder->waitUntilIdle();
    std::lock_guard lock(mutex);
    return last;
}

// That picture at the given size.
QImage converted(const VideoPicture& picture, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    PictureConverter converter;
    // A failed conversion gives a null image, which the test catches with isNull before comparing.
    if (!converter.convert(picture, image.bits(), static_cast<int>(image.bytesPerLine()), size.width(), size.height(),
                           PictureConverter::Layout::bgra))
        return {};
    return image;
}

RemoteWindow::Model modelOf(const KnownHost& known) {
    RemoteWindow::Model model;
    model.host = [known](const Bytes& fingerprint) -> std::optional<KnownHost> {
        if (fingerprint == known.hostFingerprint) return known;
        return std::nullopt;
    };
    auto identity = kelpo::test::makeIdentity();
    model.identity = [identity] { return identity; };
    model.setSessionActivity = [](const Bytes&, std::optional<SessionActivity>) {};
    model.confirmEmailPIN = [](const Bytes&) {};
    return model;
}

}  // namespace

TEST(RemoteWindowSession, AWindowTheWindowManagerClosesReleasesWhatTheHostHoldsBeforeTheSessionEnds) {
    LoopbackRig rig({}, qtMainExecutor());
    rig.environment.schedule = qtSchedule();
    auto known = rig.host();
    auto window = std::make_unique<RemoteWindow>(known.hostFingerprint, modelOf(known), false, rig.environment);
    window->show();
    ASSERT_TRUE(rig.waitFor([&] { return window->controller()->status() == "end-to-end encrypted"; }));
    auto* view = window->videoView();
    // Alt goes to the host; the window manager takes the F4 that follows and closes the window.
    QKeyEvent alt(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier, 56 + 8, 0, 0);
    QCoreApplication::sendEvent(view, &alt);
    QPointF at(view->width() / 2.0, view->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, view->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &press);
    ASSERT_TRUE(rig.waitFor([&] { return rig.hostInputs().size() == 2; }));
    window->windowHandle()->close();
    ASSERT_TRUE(rig.waitFor([&] { return rig.hostEnded(); }));
    auto inputs = rig.hostInputs();
    ASSERT_EQ(inputs.size(), 4u);
    const auto& pressed = std::get<MouseButton>(inputs[1].value);
    EXPECT_EQ(inputs[0], (InputEvent{Key{58, true, 0x80000}}));
    EXPECT_EQ(inputs[2], (InputEvent{Key{58, false, 0}}));
    EXPECT_EQ(inputs[3], (InputEvent{MouseButton{0, false, pressed.x, pressed.y, 1}}));
}

TEST(RemoteWindowSession, ShowsTheHostsTestStreamPixelForPixel) {
    auto stream = kelpo::test::readAnnexB(kelpo::test::fixture("video-h264.h264"), false);
    LoopbackRig rig(
        [&stream](const kelpo::test::LoopbackHost::Reply& reply) {
            reply(VideoMessage::format(stream.parameterSets, VideoCodec::h264));
            uint64_t pts = 0;
            for (const auto& sample : stream.samples) reply(VideoMessage::frame(false, pts += 100'000, sample));
        },
        qtMainExecutor());
    rig.environment.schedule = qtSchedule();
    auto known = rig.host();
    auto window = std::make_unique<RemoteWindow>(known.hostFingerprint, modelOf(known), false, rig.environment);
    window->resize(900, 620);
    window->show();
    auto* view = window->videoView();
    auto feed = view->feed();
    auto last = lastPicture(stream);
    ASSERT_TRUE(last);
    // Painted, not only decoded: the conversion for display runs after the decoder on a worker of its own.
    std::optional<int64_t> painted;
    view->setOnPainted([&](const VideoPicture& picture) { painted = picture.ptsMicros; });
    ASSERT_TRUE(rig.waitFor([&] { return painted == last->ptsMicros; }));
    ASSERT_TRUE(rig.waitFor([&] { return window->controller()->status().find(" fps") != std::string::npos; }));

    QImage shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Where the view draws it, from the window's pixels to the view's own (one to one here).
    QRect picture = view->drawnPicture().translated(-view->mapTo(window.get(), QPoint(0, 0)));
    ASSERT_EQ(feed->videoSize(), (std::pair<double, double>{176, 100}));
    QImage expected = converted(*last, picture.size());
    ASSERT_FALSE(expected.isNull());
    EXPECT_EQ(shot.copy(picture), expected);
    // The bars are black.
    if (picture.top() > 0) {
        EXPECT_EQ(shot.pixel(view->width() / 2, 0), qRgb(0, 0, 0));
    }
    if (picture.left() > 0) {
        EXPECT_EQ(shot.pixel(0, view->height() / 2), qRgb(0, 0, 0));
    }
    EXPECT_GT(view->picturesShown(), 0);

    if (const char* path = std::getenv("KELPO_SCREENSHOT")) {
        EXPECT_TRUE(window->grab().save(path));
    }
    window.reset();
}
