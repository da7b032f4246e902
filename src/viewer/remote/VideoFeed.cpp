#include "viewer/remote/VideoFeed.hpp"

namespace kelpo::viewer {

VideoFeed::VideoFeed(std::function<void()> wake) {
    mailbox_->wake = std::move(wake);
    decoder_ = VideoDecoder::create([mailbox = mailbox_](VideoPicture picture) {
        bool wasEmpty;
        {
            std::lock_guard lock(mailbox->mutex);
            wasEmpty = !mailbox->picture.has_value();
            if (!wasEmpty) ++mailbox->replaced;
            mailbox->picture = std::move(picture);
            ++mailbox->decoded;
        }
        if (wasEmpty && mailbox->wake) mailbox->wake();
    });
}

VideoFeed::~VideoFeed() {
    // Once idle the worker holds no reference, so the decoder ends here and its worker is joined.
    decoder_->waitUntilIdle();
    decoder_.reset();
}

void VideoFeed::enqueue(VideoSample sample) {
    ++enqueued_;
    decoder_->submit(std::move(sample));
}

std::optional<VideoPicture> VideoFeed::takePicture() {
    std::lock_guard lock(mailbox_->mutex);
    std::optional<VideoPicture> picture;
    picture.swap(mailbox_->picture);
    return picture;
}

VideoFeed::Stats VideoFeed::stats() const {
    std::lock_guard lock(mailbox_->mutex);
    return {enqueued_, mailbox_->decoded, mailbox_->replaced};
}

}  // namespace kelpo::viewer
