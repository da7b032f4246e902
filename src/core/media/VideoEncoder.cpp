/*
 * Turns planar YUV pictures into H.264 samples through libavcodec. Creation opens the encoder,
 * allocates one frame for reuse and cuts the encoder's global header into parameter sets. Each
 * later call copies a picture into that frame, sends it with the next timestamp, and rewrites the
 * packet that comes out from start codes to 4-byte lengths. The header and the packets go through
 * the same start-code splitter. Context, packet, frame and timestamp are carried from call to
 * call, so calls must not overlap.
 */
#include "core/media/VideoEncoder.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <cstring>

#include "core/media/CodecHandles.hpp"
#include "core/media/VideoBitstream.hpp"

namespace kelpo {

struct VideoEncoder::Codec : media::CodecHandles {};

namespace {

/// The NAL units of an Annex-B byte stream, without start codes or trailing zero bytes.
std::vector<ByteView> annexBUnits(ByteView stream) {
    // The units are views into `stream`, not copies, so they last no longer than the buffer behind
    // it.
    std::vector<ByteView> units;
    // The length test comes first so that the three reads stay inside the stream. A 4-byte start
    // code 00 00 00 01 matches from its second byte.
    auto startCodeAt = [&](size_t p) { return p + 3 <= stream.size() && stream[p] == 0 && stream[p + 1] == 0 && stream[p + 2] == 1; };
    size_t i = 0;
    while (i < stream.size() && !startCodeAt(i)) ++i;
    // `i` stands on a start code at the top of each round. For 00 00 00 01 67 42 00 00 01 68 it
    // starts at 1, yields 67 42, moves to 6, yields 68 and stops at 10.
    while (i < stream.size()) {
        size_t begin = i + 3, end = begin;
        while (end < stream.size() && !startCodeAt(end)) ++end;
        // A NAL unit cannot end in a zero byte, so zeros here are padding or the first byte of the
        // next 4-byte start code.
        size_t last = end;
        while (last > begin && stream[last - 1] == 0) --last;
        // Two start codes in a row leave an empty unit, which is dropped so that a unit has at
        // least its header byte.
        if (last > begin) units.push_back(stream.subspan(begin, last - begin));
        i = end;
    }
    return units;
}

// Copies row by row because the frame's rows may be padded for alignment while the source is
// packed. `from` must hold width x height bytes; this is not checked here. The row offset is
// widened before the multiplication so that it is not computed in int.
void copyPlane(uint8_t* to, int toStride, const Bytes& from, int width, int height) {
    for (int row = 0; row < height; ++row) {
        std::memcpy(to + static_cast<ptrdiff_t>(row) * toStride, from.data() + static_cast<size_t>(row) * static_cast<size_t>(width),
                    static_cast<size_t>(width));
    }
}

}  // namespace

YuvPicture YuvPicture::blank(int width, int height) {
    YuvPicture picture;
    picture.width = width;
    picture.height = height;
    picture.y.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    // Odd sizes round up: 5 x 3 has 15 luma bytes and 3 x 2 = 6 bytes in each chroma plane.
    size_t chroma = static_cast<size_t>(picture.chromaWidth()) * static_cast<size_t>(picture.chromaHeight());
    picture.u.assign(chroma, 0);
    picture.v.assign(chroma, 0);
    return picture;
}

std::unique_ptr<VideoEncoder> VideoEncoder::create(const Options& options, std::string* error) {
    auto fail = [&](const std::string& text) -> std::unique_ptr<VideoEncoder> {
        if (error) *error = text;
        return nullptr;
    };
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    // Without libx264 the library's default H.264 encoder is used, and the x264 settings further
    // down are skipped.
    if (encoder == nullptr) encoder = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (encoder == nullptr) return fail("this build of the codec library has no H.264 encoder");

    auto codec = std::make_unique<Codec>();
    codec->context = avcodec_alloc_context3(encoder);
    codec->packet = av_packet_alloc();
    codec->frame = av_frame_alloc();
    if (!codec->context || !codec->packet || !codec->frame) return fail("out of memory");
    AVCodecContext* c = codec->context;
    c->width = options.width;
    c->height = options.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one picture, so the timestamp is a plain picture count: at 30 per second, tick
    // 45 is 1.5 seconds.
    c->time_base = AVRational{1, options.framesPerSecond};
    c->framerate = AVRational{options.framesPerSecond, 1};
    c->bit_rate = options.bitRate;
    c->gop_size = options.keyframeInterval;
    // A B-frame would wait for a later picture and break the one-in, one-out flow.
    c->max_b_frames = 0;
    c->thread_count = 2;
    // The global header flag puts the parameter sets in `extradata`, where they are read after
    // opening; it has to be set before the open call.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_LOW_DELAY;
    // These are libx264's own options, set before opening. The zerolatency tuning turns off
    // lookahead and makes the threads share one picture as slices, so a packet may hold several
    // slice units.
    if (std::strcmp(encoder->name, "libx264") == 0) {
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        av_opt_set(c->priv_data, "profile", "baseline", 0);
        av_opt_set(c->priv_data, "x264-params", "log=-1", 0);  // no statistics on standard error
    }
    if (int result = avcodec_open2(c, encoder, nullptr); result < 0) {
        return fail(std::string("the H.264 encoder ") + encoder->name + " does not open");
    }
    // The buffer allocation takes its plane sizes from these three fields, so they come first.
    codec->frame->format = c->pix_fmt;
    codec->frame->width = c->width;
    codec->frame->height = c->height;
    if (av_frame_get_buffer(codec->frame, 0) < 0) return fail("out of memory");

    std::unique_ptr<VideoEncoder> out(new VideoEncoder(std::move(codec)));
    out->encoderName_ = encoder->name;
    // The parameter sets come once, in the global header.
    ByteView header(c->extradata, c->extradata != nullptr ? static_cast<size_t>(c->extradata_size) : 0);
    // The units point into encoder memory, hence the copies into `parameterSets_`.
    for (ByteView unit : annexBUnits(header)) {
        auto type = VideoBitstream::h264Type(unit);
        if (type == VideoBitstream::h264Sps || type == VideoBitstream::h264Pps) out->parameterSets_.emplace_back(unit.begin(), unit.end());
    }
    // Samples are stripped of parameter sets, so without them here a receiver could not set up its
    // decoder.
    if (out->parameterSets_.size() < 2) return fail("the H.264 encoder gave no parameter sets");
    return out;
}

VideoEncoder::VideoEncoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}

// Defined here because deleting through the unique_ptr needs the complete `Codec` type, which the
// header only declares.
VideoEncoder::~VideoEncoder() = default;

std::optional<VideoEncoder::Sample> VideoEncoder::encode(const YuvPicture& picture) {
    AVFrame* frame = codec_->frame;
    if (picture.width != frame->width || picture.height != frame->height) return std::nullopt;
    // The plane copies trust these sizes, so a short plane is refused before anything is read.
    // Longer planes pass and their extra bytes are ignored.
    if (picture.y.size() < static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) ||
        picture.u.size() < static_cast<size_t>(picture.chromaWidth()) * static_cast<size_t>(picture.chromaHeight()) ||
        picture.v.size() < static_cast<size_t>(picture.chromaWidth()) * static_cast<size_t>(picture.chromaHeight())) {
        return std::nullopt;
    }
    // The encoder may still hold a reference to the last picture's buffers. This call gives the
    // frame new ones in that case, so it must precede the copies and the reading of the plane
    // pointers.
    if (av_frame_make_writable(frame) < 0) return std::nullopt;
    copyPlane(frame->data[0], frame->linesize[0], picture.y, picture.width, picture.height);
    copyPlane(frame->data[1], frame->linesize[1], picture.u, picture.chromaWidth(), picture.chromaHeight());
    copyPlane(frame->data[2], frame->linesize[2], picture.v, picture.chromaWidth(), picture.chromaHeight());
    // The count also moves on when sending fails, so timestamps keep rising; pictures refused
    // above use none.
    frame->pts = nextPts_++;
    if (avcodec_send_frame(codec_->context, frame) < 0) return std::nullopt;

    std::optional<Sample> out;
    // Reads until the encoder has no packet left and asks for more input, or reports an error.
    while (avcodec_receive_packet(codec_->context, codec_->packet) == 0) {
        Sample sample;
        sample.keyframe = (codec_->packet->flags & AV_PKT_FLAG_KEY) != 0;
        for (ByteView unit : annexBUnits(ByteView(codec_->packet->data, static_cast<size_t>(codec_->packet->size)))) {
            auto type = VideoBitstream::h264Type(unit);
            // Parameter sets travel in the format message; delimiters carry nothing the viewer needs.
            if (!type || *type == VideoBitstream::h264Sps || *type == VideoBitstream::h264Pps || *type == 9) continue;
            const auto size = static_cast<uint32_t>(unit.size());
            // Writes the length from the highest byte down: a 300-byte unit gets 00 00 01 2C.
            for (int shift = 24; shift >= 0; shift -= 8) sample.data.push_back(static_cast<uint8_t>(size >> shift));
            sample.data.insert(sample.data.end(), unit.begin(), unit.end());
        }
        // Released after the loop because the units are views into the packet's data.
        av_packet_unref(codec_->packet);
        if (!sample.data.empty()) out = std::move(sample);
    }
    return out;
}

}  // namespace kelpo
