// Video format messages (1: HEVC, 3: H.264): the parameter sets read from the payload, each set through
// the bitstream readers, and the format built from them (which also opens a decoder on them).
// Input: a byte choosing the codec (even: H.264, odd: HEVC), then the payload.

#include <cstdlib>

#include "core/connection/Errors.hpp"
#include "core/media/VideoBitstream.hpp"
#include "core/media/VideoSamples.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const VideoCodec codec = data[0] & 1 ? VideoCodec::hevc : VideoCodec::h264;
    std::vector<Bytes> sets;
    try {
        sets = VideoMessage::parseFormat(ByteView(data + 1, size - 1));
    } catch (const ProtocolError&) {
        return 0;
    }
    for (const auto& set : sets) {
        if (codec == VideoCodec::h264) {
            (void)VideoBitstream::h264Type(set);
            (void)VideoBitstream::parseH264Sps(set);
            (void)VideoBitstream::parseH264Pps(set);
        } else {
            (void)VideoBitstream::hevcType(set);
            (void)VideoBitstream::parseHevcSps(set);
            (void)VideoBitstream::parseHevcPps(set);
            (void)VideoBitstream::hevcVpsId(set);
        }
    }
    if (const auto format = VideoSamples::formatDescription(sets, codec)) {
        if (format->width <= 0 || format->height <= 0 || format->extradata.empty() || format->codec != codec)
            std::abort();
    }
    return 0;
}
