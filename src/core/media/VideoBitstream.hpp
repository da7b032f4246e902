#pragma once
// Reading H.264 and HEVC bitstreams as far as building a video format needs: NAL unit types, the picture
// size and profile of a sequence parameter set, parameter-set references, and key frames in
// length-prefixed samples. Pure functions on bytes, safe from any thread.

#include <cstdint>
#include <optional>

#include "core/platform/Bytes.hpp"

namespace kelpo::VideoBitstream {

/// NAL unit types used here.
inline constexpr int h264Sps = 7, h264Pps = 8, h264Idr = 5;
inline constexpr int hevcVps = 32, hevcSps = 33, hevcPps = 34;

/// The type of a NAL unit (header included, no start code); nothing when the header is missing or its
/// forbidden bit is set.
std::optional<int> h264Type(ByteView nal);
std::optional<int> hevcType(ByteView nal);

struct H264Sps {
    uint32_t id = 0;
    uint8_t profile = 0, compatibility = 0, level = 0;
    int width = 0, height = 0;  // displayed size, cropping applied
};
/// A full parse of an H.264 sequence parameter set up to its trailing bits; nothing when damaged or
/// truncated.
std::optional<H264Sps> parseH264Sps(ByteView nal);

/// The picture parameter set's own id and the id of the sequence parameter set it refers to.
struct PpsRefs {
    uint32_t id = 0;
    uint32_t spsId = 0;
};
std::optional<PpsRefs> parseH264Pps(ByteView nal);

struct HevcSps {
    uint32_t vpsId = 0;
    uint32_t id = 0;
    int maxSubLayers = 1;
    bool temporalIdNesting = false;
    // general profile_tier_level
    uint8_t profileSpace = 0, tier = 0, profile = 0, level = 0;
    uint32_t compatibilityFlags = 0;
    uint64_t constraintFlags = 0;  // 48 bits
    uint32_t chromaFormat = 0, bitDepthLumaMinus8 = 0, bitDepthChromaMinus8 = 0;
    int width = 0, height = 0;  // displayed size, conformance window applied
};
/// An HEVC sequence parameter set read through its bit depths; nothing when damaged or truncated there.
std::optional<HevcSps> parseHevcSps(ByteView nal);
std::optional<PpsRefs> parseHevcPps(ByteView nal);
/// The id of an HEVC video parameter set.
std::optional<uint32_t> hevcVpsId(ByteView nal);

/// Whether the NAL length prefixes (4 bytes, big-endian) of a sample tile it exactly, with no empty unit.
bool isWellFormedSample(ByteView sample);
/// Whether a well-formed sample holds a picture that starts decoding afresh (H.264 IDR, HEVC IRAP).
bool isKeyframe(ByteView sample, bool hevc);

}  // namespace kelpo::VideoBitstream
