#pragma once
// Video formats from the parameter sets of a format message, and one-picture samples from the bytes of
// a frame message, ready for the video decoder. Pure functions, safe from any thread; the values are
// immutable once built and may be shared between threads.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/connection/Messages.hpp"
#include "core/platform/Bytes.hpp"

namespace kelpo {

/// A checked video format.
struct VideoFormat {
    VideoCodec codec = VideoCodec::h264;
    /// NAL units without start codes, in the order the format message carried them.
    std::vector<Bytes> parameterSets;
    /// Displayed picture size from the first sequence parameter set, cropping applied.
    int width = 0;
    int height = 0;
    /// Decoder configuration record: avcC for H.264, hvcC for HEVC, NAL length fields of 4 bytes.
    Bytes extradata;

    /// Same codec and the same parameter sets.
    bool sameStream(const VideoFormat& other) const {
        return codec == other.codec && parameterSets == other.parameterSets;
    }
};

/// One encoded picture of a stream.
struct VideoSample {
    /// Size in bytes of the zeroed tail kept after the sample bytes, as decoders read ahead.
    static constexpr size_t padding = 64;

    std::shared_ptr<const VideoFormat> format;
    /// NAL units, each after its length as 4 bytes big-endian, followed by `padding` zero bytes.
    std::shared_ptr<const Bytes> storage;
    /// Presentation time in microseconds (timescale 1,000,000); no duration and no decode time.
    int64_t ptsMicros = 0;
    /// Shown as soon as decoded, never held for its time.
    bool displayImmediately = true;

    /// The sample bytes without the padding.
    ByteView bytes() const { return ByteView(*storage).first(storage->size() - padding); }
};

namespace VideoSamples {

/// The format of the parameter sets for the codec, or null when they are empty, damaged, truncated,
/// of the other codec, or lack a sequence or picture parameter set (and, for HEVC, a video parameter
/// set) that they refer to.
std::shared_ptr<const VideoFormat> formatDescription(const std::vector<Bytes>& parameterSets, VideoCodec codec);

/// One sample holding a single copy of `sample` as it is (not parsed), with the presentation time
/// clamped to the largest signed 64-bit value; nothing for an empty sample or a null format.
std::optional<VideoSample> sampleBuffer(ByteView sample, const std::shared_ptr<const VideoFormat>& format,
                                        uint64_t ptsMicros);

}  // namespace VideoSamples
}  // namespace kelpo
