/*
 * Decodes length-prefixed H.264 and HEVC samples with libavcodec and hands out pictures through a
 * callback. submit only counts and queues; decode does the work on the serial queue, opening a new
 * codec through reopen when the stream changes. After an open or any damage it skips samples until
 * a key frame, since later pictures would refer to ones it lacks. The codec, the format and the
 * key frame flag belong to the queue's jobs, while the statistics have a mutex because other
 * threads read them.
 */
#include "core/media/VideoDecoder.hpp"

extern "C" {
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstring>

#include "core/media/CodecHandles.hpp"
#include "core/media/VideoBitstream.hpp"

namespace kelpo {

struct VideoDecoder::Codec : media::CodecHandles {};

namespace {

VideoPicture::PixelFormat pixelFormatOf(int native) {
    switch (native) {
    case AV_PIX_FMT_YUV420P:
    // The J variant has the same plane layout and differs in its value range, so both map to one
    // format; nativeFormat_ still tells them apart.
    case AV_PIX_FMT_YUVJ420P:
        return VideoPicture::PixelFormat::yuv420p;
    case AV_PIX_FMT_YUV420P10LE:
        return VideoPicture::PixelFormat::yuv420p10;
    case AV_PIX_FMT_NV12:
        return VideoPicture::PixelFormat::nv12;
    default:
        return VideoPicture::PixelFormat::other;
    }
}

// Called by libavutil when the last reference to the packet buffer goes. It deletes the heap-held
// shared pointer, not the bytes, which may have other owners.
void releaseStorage(void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<const Bytes>*>(opaque); }

}  // namespace

std::shared_ptr<VideoDecoder> VideoDecoder::create(std::function<void(VideoPicture)> onPicture, Options options) {
    return std::shared_ptr<VideoDecoder>(new VideoDecoder(std::move(onPicture), options));
}

std::shared_ptr<VideoDecoder> VideoDecoder::create(std::function<void(VideoPicture)> onPicture) {
    return create(std::move(onPicture), Options{});
}

VideoDecoder::VideoDecoder(std::function<void(VideoPicture)> onPicture, Options options)
    : onPicture_(std::move(onPicture)), options_(options) {}

VideoDecoder::~VideoDecoder() = default;

void VideoDecoder::submit(VideoSample sample) {
    {
        std::lock_guard lock(statsMutex_);
        ++stats_.submitted;
    }
    // The weak pointer lets the decoder go away while samples wait; those jobs then do nothing.
    queue_.async([weak = weak_from_this(), sample = std::move(sample)] {
        if (auto self = weak.lock()) self->decode(sample);
    });
}

void VideoDecoder::waitUntilIdle() { queue_.sync(); }

VideoDecoder::Stats VideoDecoder::stats() const {
    std::lock_guard lock(statsMutex_);
    return stats_;
}

// Drops the old codec and records the format before anything can fail. After a failure codec_
// therefore stays null, and samples of the same stream are skipped without another attempt until a
// different format arrives.
bool VideoDecoder::reopen(const std::shared_ptr<const VideoFormat>& format) {
    codec_.reset();
    format_ = format;
    awaitingKeyframe_ = true;
    const AVCodec* decoder = avcodec_find_decoder(format->codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!decoder) return false;
    auto codec = std::make_unique<Codec>();
    codec->context = avcodec_alloc_context3(decoder);
    codec->packet = av_packet_alloc();
    codec->frame = av_frame_alloc();
    if (!codec->context || !codec->packet || !codec->frame) return false;
    AVCodecContext* c = codec->context;
    // The context frees this memory itself, so it must come from the av_malloc family. The zeroed
    // padding is required because the codec's bit readers may read past the end.
    c->extradata = static_cast<uint8_t*>(av_mallocz(format->extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) return false;
    std::memcpy(c->extradata, format->extradata.data(), format->extradata.size());
    c->extradata_size = static_cast<int>(format->extradata.size());
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_count = options_.threads;
    // Slice threads work within one picture; frame threads would hold pictures back by about one
    // per extra thread.
    c->thread_type = FF_THREAD_SLICE;
    c->pkt_timebase = AVRational{1, 1'000'000};
    if (avcodec_open2(c, decoder, nullptr) != 0) return false;
    codec_ = std::move(codec);
    std::lock_guard lock(statsMutex_);
    ++stats_.opened;
    return true;
}

// Flushing discards the reference pictures and any output still inside the codec, so decoding can
// resume only from a key frame. Callers that give up the sample also count it as skipped.
void VideoDecoder::markDamaged() {
    awaitingKeyframe_ = true;
    if (codec_) avcodec_flush_buffers(codec_->context);
    std::lock_guard lock(statsMutex_);
    ++stats_.damaged;
}

void VideoDecoder::decode(const VideoSample& sample) {
    auto skip = [this] {
        std::lock_guard lock(statsMutex_);
        ++stats_.skipped;
    };
    if (!sample.format || !sample.storage || sample.storage->size() < VideoSample::padding) return skip();
    if (!format_ || !format_->sameStream(*sample.format)) reopen(sample.format);
    if (!codec_) return skip();

    const ByteView bytes = sample.bytes();
    // Checked before the key frame test, so damage is counted even while waiting for one.
    if (!VideoBitstream::isWellFormedSample(bytes)) {
        markDamaged();
        return skip();
    }
    if (awaitingKeyframe_) {
        if (!VideoBitstream::isKeyframe(bytes, format_->codec == VideoCodec::hevc)) return skip();
        awaitingKeyframe_ = false;
    }

    // The packet borrows the sample's storage (padding included) instead of copying it.
    auto* holder = new std::shared_ptr<const Bytes>(sample.storage);
    AVBufferRef* buffer = av_buffer_create(const_cast<uint8_t*>((*holder)->data()), (*holder)->size(), releaseStorage,
                                           holder, AV_BUFFER_FLAG_READONLY);
    if (!buffer) {
        // No buffer was made, so releaseStorage will not run and the holder must be deleted here.
        delete holder;
        return skip();
    }
    AVPacket* packet = codec_->packet;
    packet->buf = buffer;
    packet->data = buffer->data;
    packet->size = static_cast<int>(bytes.size());
    packet->pts = sample.ptsMicros;
    const int sent = avcodec_send_packet(codec_->context, packet);
    // Gives up this reference whether or not the send worked; the codec keeps its own if it still
    // needs the data.
    av_packet_unref(packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        markDamaged();
        return skip();
    }

    AVFrame* frame = codec_->frame;
    // One packet may yield no picture or several, so the loop runs until the codec asks for more
    // input.
    for (;;) {
        const int received = avcodec_receive_frame(codec_->context, frame);
        if (received == AVERROR(EAGAIN)) break;
        if (received < 0) {
            markDamaged();
            break;
        }
        if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            av_frame_unref(frame);
            markDamaged();
            break;
        }
        AVFrame* kept = av_frame_alloc();
        if (!kept) {
            av_frame_unref(frame);
            continue;
        }
        // Moves the references into a frame of its own, leaving the codec's frame empty for the
        // next round. No pixels are copied.
        av_frame_move_ref(kept, frame);
        VideoPicture picture;
        picture.width = kept->width;
        picture.height = kept->height;
        picture.ptsMicros = kept->pts;
        picture.nativeFormat_ = kept->format;
        picture.pixelFormat = pixelFormatOf(kept->format);
        for (size_t i = 0; i < picture.planes.size(); ++i) {
            picture.planes[i] = {kept->data[i], kept->linesize[i]};
        }
        // The plane pointers above point into this frame's buffers, so they stay valid only while
        // a copy of frame_ exists.
        picture.frame_ = std::shared_ptr<const void>(kept, [](const void* f) {
            auto* owned = const_cast<AVFrame*>(static_cast<const AVFrame*>(f));
            av_frame_free(&owned);
        });
        {
            // The inner scope releases the lock before the callback, which may therefore call
            // stats().
            std::lock_guard lock(statsMutex_);
            ++stats_.decoded;
        }
        if (onPicture_) onPicture_(std::move(picture));
    }
}

}  // namespace kelpo
