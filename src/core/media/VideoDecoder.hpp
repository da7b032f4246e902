#pragma once
// Decodes the samples of a video stream on its own worker ("kelpo.video.decode") and hands out each
// decoded picture. Low delay: a picture comes out for the sample that completes it, with no reordering
// wait. After a damaged sample, samples are skipped until the next key frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/platform/SerialQueue.hpp"
#include "core/media/VideoPicture.hpp"
#include "core/media/VideoSamples.hpp"

namespace kelpo {

class VideoDecoder : public std::enable_shared_from_this<VideoDecoder> {
public:
    struct Options {
        /// Decoder threads (slice threading only, which adds no delay); 0 lets the decoder choose.
        int threads = 1;
    };

    struct Stats {
        int64_t submitted = 0;
        int64_t decoded = 0;   // pictures handed out
        int64_t skipped = 0;   // samples not decoded: damaged, or waiting for a key frame
        int64_t damaged = 0;   // samples or pictures the decoder found damaged
        int64_t opened = 0;    // decoder (re)opens, one per format change
    };

    /// A decoder that calls `onPicture` on its worker for every picture, in decoding order. The callback
    /// should hand the picture on (to a view's mailbox) and return quickly.
    static std::shared_ptr<VideoDecoder> create(std::function<void(VideoPicture)> onPicture, Options options);
    static std::shared_ptr<VideoDecoder> create(std::function<void(VideoPicture)> onPicture);
    ~VideoDecoder();

    /// Queues one sample; returns at once. A sample whose format is another stream than the last one
    /// reopens the decoder, which then starts at the next key frame. Samples queued when the decoder is
    /// destroyed are dropped. Safe from any thread.
    void submit(VideoSample sample);
    /// Blocks until the samples submitted before the call are decoded. Not from `onPicture`.
    void waitUntilIdle();
    /// Counters so far. Safe from any thread.
    Stats stats() const;

private:
    struct Codec;
    VideoDecoder(std::function<void(VideoPicture)> onPicture, Options options);
    void decode(const VideoSample& sample);
    bool reopen(const std::shared_ptr<const VideoFormat>& format);
    void markDamaged();

    std::function<void(VideoPicture)> onPicture_;
    Options options_;
    // Worker state: touched only on queue_.
    std::unique_ptr<Codec> codec_;
    std::shared_ptr<const VideoFormat> format_;
    bool awaitingKeyframe_ = true;
    mutable std::mutex statsMutex_;
    Stats stats_;
    SerialQueue queue_{"kelpo.video.decode"};  // last member: destroyed first
};

}  // namespace kelpo
