#pragma once
// Host side: encodes pictures into an H.264 stream shaped for the video messages: the parameter sets
// apart (for the format message) and each picture as one sample of NAL units after 4-byte big-endian
// lengths (for the frame message). Low delay: no B-frames, one sample out for each picture in.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/Bytes.hpp"

namespace kelpo {

/// A picture in planar YUV 4:2:0 (I420), each plane tightly packed: width x height luma bytes, then
/// two chroma planes of ((width + 1) / 2) x ((height + 1) / 2) bytes.
struct YuvPicture {
    int width = 0;
    int height = 0;
    Bytes y, u, v;

    /// A picture of this size with every plane zeroed.
    static YuvPicture blank(int width, int height);
    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }
};

class VideoEncoder {
public:
    struct Options {
        int width = 1280;
        int height = 720;
        int framesPerSecond = 30;
        int bitRate = 2'000'000;
        /// Pictures from one key frame to the next.
        int keyframeInterval = 60;
    };

    struct Sample {
        bool keyframe = false;
        /// NAL units after 4-byte big-endian lengths; no parameter sets or delimiters.
        Bytes data;
    };

    /// An H.264 encoder (libx264 when the codec library has it, else its default H.264 encoder), or
    /// null with `error` set when none opens for these options.
    static std::unique_ptr<VideoEncoder> create(const Options& options, std::string* error = nullptr);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    /// The sequence and picture parameter sets (NAL units without start codes), in that order.
    const std::vector<Bytes>& parameterSets() const { return parameterSets_; }
    /// Name of the codec library's encoder in use.
    const std::string& encoderName() const { return encoderName_; }

    /// Encodes the next picture (its size must be the encoder's); nothing on an encoder error or a
    /// size mismatch. One caller at a time.
    std::optional<Sample> encode(const YuvPicture& picture);

private:
    struct Codec;
    explicit VideoEncoder(std::unique_ptr<Codec> codec);

    std::unique_ptr<Codec> codec_;
    std::vector<Bytes> parameterSets_;
    std::string encoderName_;
    int64_t nextPts_ = 0;
};

}  // namespace kelpo
