// One real session shown in a remote window: the loopback relay, the host double sending the H.264
// test stream, and the window painting it. With KELPO_SCREENSHOT set, the window is saved there.
#include <gtest/gtest.h>

#include <QImage>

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

}  // namespace

TEST(RemoteWindowSession, ShowsTheHostsTestStreamPixelForPixel) {
    auto stream = kelpo::test::readAnnexB(kelpo::test::fixture("video-h264.h264"), false);
    // The reply callback keeps a reference to `stream`, so the stream is declared before the rig
    // and outlives it.
    LoopbackRig rig(
        [&stream](const kelpo::test::LoopbackHost::Reply& reply) {
            reply(VideoMessage::format(stream.parameterSets, VideoCodec::h264));
            uint64_t pts = 0;
            for (const auto& sample : stream.samples) reply(VideoMessage::frame(false, pts += 100'000, sample));
        },
        qtMainExecutor());
    rig.environment.schedule = qtSchedule();
    auto known = rig.host();
    RemoteWindow::Model model;
    model.host = [known](const Bytes& fingerprint) -> std::optional<KnownHost> {
        if (fingerprint == known.hostFingerprint) return known;
        return std::nullopt;
    };
    auto identity = kelpo::test::makeIdentity();
    model.identity = [identity] { return identity; };
    model.setSessionActivity = [](const Bytes&, std::optional<SessionActivity>) {};
    model.confirmEmailPIN = [](const Bytes&) {};

    auto window = std::make_unique<RemoteWindow>(known.hostFingerprint, model, false, rig.environment);
    window->resize(900, 620);
    window->show();
    auto* view = window->videoView();
    auto feed = view->feed();
    auto last = lastPicture(stream);
    ASSERT_TRUE(last);
    // Painted, not only decoded: the conversion for display runs after the decoder on a worker of its own.
    std::optional<int64_t> painted;
    view->setOnPainted([&](const VideoPicture& picture) { painted = picture.ptsMicros; });
    // `painted` is overwritten with each painted picture, so the wait ends when the stream's final
    // timestamp has reached the screen.
    ASSERT_TRUE(rig.waitFor([&] { return painted == last->ptsMicros; }));
    ASSERT_TRUE(rig.waitFor([&] { return window->controller()->status().find(" fps") != std::string::npos; }));

    // Both images are brought to RGB32, so the comparison below is between pixels of one format.
    QImage shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    auto rect = feed->input().videoRect(view->width(), view->height());
    // The rectangle is rounded to whole pixels, and the expected picture is then scaled to that
    // same rounded size. A view 900 wide would hold the 176 by 100 picture about 511 high.
    QRect picture(static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(rect.y)),
                  static_cast<int>(std::lround(rect.width)), static_cast<int>(std::lround(rect.height)));
    ASSERT_EQ(feed->videoSize(), (std::pair<double, double>{176, 100}));
    QImage expected = converted(*last, picture.size());
    ASSERT_FALSE(expected.isNull());
    EXPECT_EQ(shot.copy(picture), expected);
    // The bars are black.
    if (picture.top() > 0) {
        // This bar is there when the view is taller than the picture's shape needs, so it is
        // checked at the middle of the top edge.
        EXPECT_EQ(shot.pixel(view->width() / 2, 0), qRgb(0, 0, 0));
    }
    if (picture.left() > 0) {
        EXPECT_EQ(shot.pixel(0, view->height() / 2), qRgb(0, 0, 0));
    }
    EXPECT_GT(view->picturesShown(), 0);

    if (const char* path = std::getenv("KELPO_SCREENSHOT")) {
        EXPECT_TRUE(window->grab().save(path));
    }
    // `painted` is declared after the window and would be destroyed before it, while the paint
    // callback refers to it. Destroying the window here ends that callback first.
    window.reset();
}
