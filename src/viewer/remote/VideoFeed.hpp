#pragma once
// The video view's toolkit-free half: the decoder of the samples the controller enqueues, a one-picture
// mailbox between the decoder's worker and the painting thread (a newer picture replaces one not yet
// painted), and the input capture. Main thread, except where noted.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/media/VideoDecoder.hpp"
#include "viewer/remote/InputCapture.hpp"
#include "viewer/remote/VideoDisplay.hpp"

namespace kelpo::viewer {

class VideoFeed final : public VideoDisplay {
public:
    struct Stats {
        int64_t enqueued = 0;  // samples handed to the decoder
        int64_t decoded = 0;   // pictures that reached the mailbox
        int64_t replaced = 0;  // pictures replaced before they were painted
    };

    /// `wake` is called on the decoder's worker when a picture arrives in an empty mailbox; it should
    /// ask the main thread to paint.
    explicit VideoFeed(std::function<void()> wake);
    /// Stops the decoder and waits for its worker.
    ~VideoFeed() override;

    void setVideoSize(double width, double height) override { input_.setVideoSize(width, height); }
    std::pair<double, double> videoSize() const override { return input_.videoSize(); }
    void enqueue(VideoSample sample) override;
    void setSend(std::function<void(const InputEvent&)> send) override { input_.setSend(std::move(send)); }

    InputCapture& input() { return input_; }
    /// The newest picture not yet taken.
    std::optional<VideoPicture> takePicture();
    Stats stats() const;

private:
    struct Mailbox {
        std::mutex mutex;
        std::optional<VideoPicture> picture;
        int64_t decoded = 0;
        int64_t replaced = 0;
        std::function<void()> wake;
    };

    InputCapture input_;
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    std::shared_ptr<VideoDecoder> decoder_;
    int64_t enqueued_ = 0;
};

}  // namespace kelpo::viewer
