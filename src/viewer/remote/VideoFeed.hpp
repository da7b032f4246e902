#pragma once
// The video view's toolkit-free half: the decoder of the samples the controller enqueues, the one
// conversion of each decoded picture to 32-bit RGB at the size the view paints it (on a worker of its
// own, "kelpo.video.rgb", so decoding the next picture overlaps it; into a small pool of reused frame
// buffers), a one-frame mailbox between that worker and the painting thread (a newer frame replaces one
// not yet painted), and the input capture.
// Main thread, except where noted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/media/VideoDecoder.hpp"
#include "core/platform/SerialQueue.hpp"
#include "viewer/remote/InputCapture.hpp"
#include "viewer/remote/VideoDisplay.hpp"

namespace kelpo::viewer {

/// One decoded picture converted for display: 0xAARRGGBB words (alpha set), rows `stride` bytes apart.
struct VideoFrame {
    VideoPicture picture;  // kept to convert again after a resize
    std::shared_ptr<std::vector<uint8_t>> pixels;
    int width = 0;
    int height = 0;
    int stride = 0;
};

class VideoFeed final : public VideoDisplay {
public:
    struct Stats {
        int64_t enqueued = 0;  // samples handed to the decoder
        int64_t decoded = 0;   // pictures out of the decoder
        int64_t replaced = 0;  // pictures a newer one replaced before they were converted or painted
    };

    /// `wake` is called on the decoder's worker when a frame arrives in an empty mailbox; it should
    /// ask the main thread to paint.
    explicit VideoFeed(std::function<void()> wake);
    /// Stops the decoder and waits for its worker.
    ~VideoFeed() override;

    void setVideoSize(double width, double height) override { input_.setVideoSize(width, height); }
    std::pair<double, double> videoSize() const override { return input_.videoSize(); }
    void enqueue(VideoSample sample) override;
    void setSend(std::function<void(const InputEvent&)> send) override { input_.setSend(std::move(send)); }
    void releaseInput() override { input_.releaseAll(); }

    InputCapture& input() { return input_; }
    /// The size in pixels the view paints the picture at; later pictures are converted to it.
    void setTargetSize(int width, int height);
    /// The newest frame not yet taken.
    std::optional<VideoFrame> takeFrame();
    /// Converts `picture` at the given size (after a resize); pixels from the same pool. Main thread.
    std::optional<VideoFrame> convert(const VideoPicture& picture, int width, int height);
    Stats stats() const;

private:
    // Shared with the decoder's worker.
    struct Mailbox {
        std::mutex mutex;
        std::optional<VideoFrame> frame;
        int64_t decoded = 0;
        int64_t replaced = 0;
        std::function<void()> wake;
        std::atomic<uint64_t> target{0};  // width << 32 | height
        std::mutex poolMutex;
        std::vector<std::shared_ptr<std::vector<uint8_t>>> pool;
        // The decoded picture waiting for the converter; a newer one replaces it.
        std::optional<VideoPicture> waiting;

        /// A buffer of `bytes` that nobody else holds.
        std::shared_ptr<std::vector<uint8_t>> buffer(size_t bytes);
        std::optional<VideoFrame> convert(PictureConverter& converter, const VideoPicture& picture, int width,
                                          int height);
    };

    InputCapture input_;
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    PictureConverter converter_;  // main thread's, for resizes
    std::shared_ptr<VideoDecoder> decoder_;
    std::shared_ptr<SerialQueue> converting_ = std::make_shared<SerialQueue>("kelpo.video.rgb");
    int64_t enqueued_ = 0;
};

}  // namespace kelpo::viewer
