#include "viewer/remote/VideoFeed.hpp"

namespace kelpo::viewer {
namespace {

// The view shows at most the frame it paints, one ready behind it and one being converted.
constexpr size_t poolSize = 3;

}  // namespace

std::shared_ptr<std::vector<uint8_t>> VideoFeed::Mailbox::buffer(size_t bytes) {
    std::lock_guard lock(poolMutex);
    for (auto& held : pool) {
        // Only the pool holds it, and only the pool hands it out: free.
        if (held.use_count() == 1) {
            held->resize(bytes);
            return held;
        }
    }
    auto fresh = std::make_shared<std::vector<uint8_t>>(bytes);
    if (pool.size() < poolSize) pool.push_back(fresh);
    return fresh;
}

std::optional<VideoFrame> VideoFeed::Mailbox::convert(PictureConverter& converter, const VideoPicture& picture,
                                                      int width, int height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    VideoFrame out{picture, nullptr, width, height, width * 4};
    out.pixels = buffer(static_cast<size_t>(out.stride) * static_cast<size_t>(height));
    if (!converter.convert(picture, out.pixels->data(), out.stride, width, height, PictureConverter::Layout::bgra))
        return std::nullopt;
    return out;
}

VideoFeed::VideoFeed(std::function<void()> wake) {
    mailbox_->wake = std::move(wake);
    auto converter = std::make_shared<PictureConverter>();
    std::weak_ptr<SerialQueue> converting = converting_;
    decoder_ = VideoDecoder::create([mailbox = mailbox_, converter, converting](VideoPicture decoded) {
        // On the decoder's worker: hand the picture to the converter and decode on.
        bool idle;
        {
            std::lock_guard lock(mailbox->mutex);
            ++mailbox->decoded;
            idle = !mailbox->waiting.has_value();
            if (!idle) ++mailbox->replaced;
            mailbox->waiting = std::move(decoded);
        }
        auto queue = converting.lock();
        if (!idle || !queue) return;
        queue->async([mailbox, converter] {
            std::optional<VideoPicture> picture;
            {
                std::lock_guard lock(mailbox->mutex);
                picture.swap(mailbox->waiting);
            }
            if (!picture) return;
            uint64_t target = mailbox->target.load();
            // Before the view has a size, the picture's own.
            int width = target ? static_cast<int>(target >> 32) : picture->width;
            int height = target ? static_cast<int>(target & 0xffffffff) : picture->height;
            auto frame = mailbox->convert(*converter, *picture, width, height);
            if (!frame) return;
            bool wasEmpty;
            {
                std::lock_guard lock(mailbox->mutex);
                wasEmpty = !mailbox->frame.has_value();
                if (!wasEmpty) ++mailbox->replaced;
                mailbox->frame = std::move(frame);
            }
            if (wasEmpty && mailbox->wake) mailbox->wake();
        });
    });
}

VideoFeed::~VideoFeed() {
    // Once idle the worker holds no reference, so the decoder ends here and its worker is joined; then
    // the converter's worker.
    decoder_->waitUntilIdle();
    decoder_.reset();
    converting_.reset();
}

void VideoFeed::enqueue(VideoSample sample) {
    ++enqueued_;
    decoder_->submit(std::move(sample));
}

void VideoFeed::setTargetSize(int width, int height) {
    if (width <= 0 || height <= 0) return;
    mailbox_->target = static_cast<uint64_t>(width) << 32 | static_cast<uint32_t>(height);
}

std::optional<VideoFrame> VideoFeed::takeFrame() {
    std::lock_guard lock(mailbox_->mutex);
    std::optional<VideoFrame> frame;
    frame.swap(mailbox_->frame);
    return frame;
}

std::optional<VideoFrame> VideoFeed::convert(const VideoPicture& picture, int width, int height) {
    return mailbox_->convert(converter_, picture, width, height);
}

VideoFeed::Stats VideoFeed::stats() const {
    std::lock_guard lock(mailbox_->mutex);
    return {enqueued_, mailbox_->decoded, mailbox_->replaced};
}

}  // namespace kelpo::viewer
