/*
 * Reads parameter sets bit by bit and walks length-prefixed samples. The SPS and PPS parsers check
 * the NAL type, build a BitReader past the header and read the fields in bitstream order; many
 * fields vary in length, so even unwanted ones must be read to find the next. Bad data throws
 * Overread from whatever depth it is met, and guarded turns that into an empty result. The sample
 * functions share forEachNal and look only at length prefixes and NAL headers.
 */
#include "core/media/VideoBitstream.hpp"

namespace kelpo::VideoBitstream {

namespace {

// Bounds single sizes and crop offsets, which also keeps sums small: two offsets add up to at most
// 65536 and cannot wrap a uint32_t.
constexpr uint32_t maxDimension = 32768;

// Thrown when the bits run out and also when a value lies outside its permitted range.
struct Overread {};

// Reads bits MSB first from the payload of a NAL unit with its emulation-prevention bytes removed.
class BitReader {
public:
    // Copies the payload without the 3 that follows two zero bytes: 00 00 03 01 becomes 00 00 01.
    // Leaving it in would shift each later field by eight bits. The zero count restarts after a
    // removed byte, so 00 00 03 00 00 03 loses both threes.
    BitReader(ByteView nal, size_t headerBytes) {
        rbsp_.reserve(nal.size());
        int zeros = 0;
        for (size_t i = headerBytes; i < nal.size(); ++i) {
            const uint8_t b = nal[i];
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            rbsp_.push_back(b);
        }
    }

    uint32_t bit() {
        if (pos_ >= rbsp_.size() * 8) throw Overread{};
        const uint32_t v = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return v;
    }
    uint64_t bits(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    uint32_t u(int n) { return static_cast<uint32_t>(bits(n)); }
    // Exp-Golomb, at most 32 leading zeros.
    uint32_t ue() {
        // Counts zeros up to the first one bit, then reads that many bits more: 00101 has two
        // zeros, then the bits 01, giving 4 - 1 + 1 = 4. A 32nd zero throws, so the largest result
        // is 2^32 - 2 and the cast loses nothing.
        int zeros = 0;
        while (bit() == 0) {
            if (++zeros > 31) throw Overread{};
        }
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
    }
    // Maps 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2. The limit in ue keeps k + 1 from wrapping and both
    // halves within int32_t.
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1u) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    uint32_t ueMax(uint32_t max) {
        const uint32_t v = ue();
        if (v > max) throw Overread{};
        return v;
    }
    void skip(int n) {
        for (int i = 0; i < n; ++i) bit();
    }
    // rbsp_trailing_bits: a one bit, then only zero bits to the end.
    void trailing() {
        if (bit() != 1) throw Overread{};
        while (pos_ < rbsp_.size() * 8) {
            if (bit() != 0) throw Overread{};
        }
    }

private:
    Bytes rbsp_;
    size_t pos_ = 0;
};

// Reads a list only to move past it. Each delta is relative to the last nonzero value, and once
// next becomes 0 no more deltas are present, so reading must stop there. A first delta of -8 gives
// (8 - 8 + 256) % 256 = 0, and the list ends after one code.
void h264ScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const int32_t delta = r.se();
            if (delta < -128 || delta > 127) throw Overread{};
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// Skips one set of buffering parameters: two 4-bit scales, then for each of 1 to 32 entries two
// Exp-Golomb values and a flag, then four 5-bit lengths.
void h264Hrd(BitReader& r) {
    const uint32_t count = r.ueMax(31) + 1;
    r.skip(8);
    for (uint32_t i = 0; i < count; ++i) {
        r.ue();
        r.ue();
        r.skip(1);
    }
    r.skip(20);
}

// Nothing here is kept, but the walk must be exact because parseH264Sps checks the trailing bits
// right after it. Most groups sit behind a presence flag, read by the condition itself.
void h264Vui(BitReader& r) {
    if (r.bit() && r.u(8) == 255) r.skip(32);  // aspect ratio, extended SAR
    if (r.bit()) r.skip(1);                    // overscan
    if (r.bit()) {                             // video signal type
        r.skip(4);
        if (r.bit()) r.skip(24);
    }
    if (r.bit()) {  // chroma location
        r.ue();
        r.ue();
    }
    // Two 32-bit numbers and one flag.
    if (r.bit()) r.skip(65);  // timing
    const bool nalHrd = r.bit();
    if (nalHrd) h264Hrd(r);
    const bool vclHrd = r.bit();
    if (vclHrd) h264Hrd(r);
    // This flag exists only when at least one of the two buffering sets was present, which is why
    // both results are kept.
    if (nalHrd || vclHrd) r.skip(1);
    r.skip(1);        // pic_struct_present_flag
    if (r.bit()) {  // bitstream restriction
        r.skip(1);
        for (int i = 0; i < 6; ++i) r.ue();
    }
}

// Runs a parser and returns nothing if it threw Overread. Other exceptions, such as a failed
// allocation, pass through. The callable must return an optional, since nullopt has to convert to
// its result type.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const Overread&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<int> h264Type(ByteView nal) {
    if (nal.empty() || (nal[0] & 0x80)) return std::nullopt;
    // The low five bits hold the type: 0x67 gives 7, a sequence parameter set.
    return nal[0] & 0x1f;
}

std::optional<int> hevcType(ByteView nal) {
    if (nal.size() < 2 || (nal[0] & 0x80)) return std::nullopt;
    // The type is the six bits after the forbidden bit: 0x42 gives 33, a sequence parameter set.
    // The header is two bytes long, though the type needs only the first.
    return (nal[0] >> 1) & 0x3f;
}

std::optional<H264Sps> parseH264Sps(ByteView nal) {
    // An empty type compares unequal to the number, so a missing header or a set forbidden bit is
    // refused here too.
    if (h264Type(nal) != h264Sps || nal.size() < 4) return std::nullopt;
    return guarded([&]() -> std::optional<H264Sps> {
        BitReader r(nal, 1);
        H264Sps sps;
        sps.profile = static_cast<uint8_t>(r.u(8));
        sps.compatibility = static_cast<uint8_t>(r.u(8));
        sps.level = static_cast<uint8_t>(r.u(8));
        sps.id = r.ueMax(31);
        // Profiles outside the list below carry no chroma field and mean 4:2:0, so 1 must be the
        // default for the crop units to come out right.
        uint32_t chromaFormat = 1;
        bool separatePlanes = false;
        switch (sps.profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
        case 139: case 134: case 135:
            chromaFormat = r.ueMax(3);
            if (chromaFormat == 3) separatePlanes = r.bit() != 0;
            r.ueMax(6);  // bit depths
            r.ueMax(6);
            r.skip(1);
            if (r.bit()) {
                // Each list has its own presence flag. The first six hold 16 entries and the rest
                // 64; 4:4:4 has twelve lists instead of eight.
                for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); ++i) {
                    if (r.bit()) h264ScalingList(r, i < 6 ? 16 : 64);
                }
            }
            break;
        default:
            break;
        }
        r.ueMax(12);  // log2_max_frame_num_minus4
        const uint32_t pocType = r.ueMax(2);
        if (pocType == 0) {
            r.ueMax(12);
        } else if (pocType == 1) {
            r.skip(1);
            r.se();
            r.se();
            // The number of offsets comes from the stream; its limit of 255 bounds the loop.
            const uint32_t cycle = r.ueMax(255);
            for (uint32_t i = 0; i < cycle; ++i) r.se();
        }
        r.ue();  // max_num_ref_frames
        r.skip(1);
        const uint32_t widthMbs = r.ueMax(maxDimension / 16 - 1) + 1;
        const uint32_t heightUnits = r.ueMax(maxDimension / 16 - 1) + 1;
        const uint32_t frameMbsOnly = r.bit();
        if (!frameMbsOnly) r.skip(1);
        r.skip(1);  // direct_8x8_inference_flag
        uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
        if (r.bit()) {
            cropLeft = r.ueMax(maxDimension);
            cropRight = r.ueMax(maxDimension);
            cropTop = r.ueMax(maxDimension);
            cropBottom = r.ueMax(maxDimension);
        }
        if (r.bit()) h264Vui(r);
        r.trailing();

        // Crop offsets count in units, not pixels: chroma subsampling doubles a unit, and field
        // coding doubles the vertical one again. For 4:2:0 frames with 120 by 68 macroblocks and a
        // bottom crop of 4, the size is 1920 by 68 * 16 - 2 * 4 = 1080.
        const uint32_t arrayType = separatePlanes ? 0 : chromaFormat;
        const uint32_t cropUnitX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
        const uint32_t cropUnitY = (arrayType == 0 ? 1 : (arrayType == 1 ? 2 : 1)) * (2 - frameMbsOnly);
        const int64_t width = int64_t{widthMbs} * 16 - int64_t{cropUnitX} * (cropLeft + cropRight);
        const int64_t height =
            int64_t{heightUnits} * 16 * (2 - frameMbsOnly) - int64_t{cropUnitY} * (cropTop + cropBottom);
        // Cropping may take away the whole picture or more; the signed 64-bit arithmetic lets that
        // show as zero or a negative number instead of wrapping.
        if (width <= 0 || height <= 0) return std::nullopt;
        sps.width = static_cast<int>(width);
        sps.height = static_cast<int>(height);
        return sps;
    });
}

std::optional<PpsRefs> parseH264Pps(ByteView nal) {
    if (h264Type(nal) != h264Pps) return std::nullopt;
    return guarded([&]() -> std::optional<PpsRefs> {
        BitReader r(nal, 1);
        PpsRefs refs;
        refs.id = r.ueMax(255);
        refs.spsId = r.ueMax(31);
        return refs;
    });
}

std::optional<HevcSps> parseHevcSps(ByteView nal) {
    if (hevcType(nal) != hevcSps) return std::nullopt;
    return guarded([&]() -> std::optional<HevcSps> {
        BitReader r(nal, 2);
        HevcSps sps;
        sps.vpsId = r.u(4);
        const uint32_t subLayersMinus1 = r.u(3);
        if (subLayersMinus1 > 6) return std::nullopt;
        sps.maxSubLayers = static_cast<int>(subLayersMinus1) + 1;
        sps.temporalIdNesting = r.bit() != 0;
        // profile_tier_level(1, sps_max_sub_layers_minus1)
        sps.profileSpace = static_cast<uint8_t>(r.u(2));
        sps.tier = static_cast<uint8_t>(r.u(1));
        sps.profile = static_cast<uint8_t>(r.u(5));
        sps.compatibilityFlags = r.u(32);
        sps.constraintFlags = r.bits(48);
        sps.level = static_cast<uint8_t>(r.u(8));
        bool profilePresent[8] = {}, levelPresent[8] = {};
        for (uint32_t i = 0; i < subLayersMinus1; ++i) {
            profilePresent[i] = r.bit() != 0;
            levelPresent[i] = r.bit() != 0;
        }
        // The flag pairs are padded to eight when there is more than one sub-layer. With
        // subLayersMinus1 = 2, two pairs were read above and six are skipped.
        if (subLayersMinus1 > 0) {
            for (uint32_t i = subLayersMinus1; i < 8; ++i) r.skip(2);
        }
        for (uint32_t i = 0; i < subLayersMinus1; ++i) {
            // A sub-layer profile has the same layout as the general one above: 2 + 1 + 5 + 32 +
            // 48 = 88 bits. Its level adds 8.
            if (profilePresent[i]) r.skip(88);
            if (levelPresent[i]) r.skip(8);
        }
        sps.id = r.ueMax(15);
        sps.chromaFormat = r.ueMax(3);
        bool separatePlanes = false;
        if (sps.chromaFormat == 3) separatePlanes = r.bit() != 0;
        const uint32_t width = r.ueMax(maxDimension);
        const uint32_t height = r.ueMax(maxDimension);
        uint32_t left = 0, right = 0, top = 0, bottom = 0;
        if (r.bit()) {
            left = r.ueMax(maxDimension);
            right = r.ueMax(maxDimension);
            top = r.ueMax(maxDimension);
            bottom = r.ueMax(maxDimension);
        }
        sps.bitDepthLumaMinus8 = r.ueMax(8);
        sps.bitDepthChromaMinus8 = r.ueMax(8);
        // Separately coded planes are cropped like monochrome, in single pixels. Otherwise 4:2:0
        // counts in twos both ways and 4:2:2 only across.
        const uint32_t arrayType = separatePlanes ? 0 : sps.chromaFormat;
        const uint32_t unitX = (arrayType == 1 || arrayType == 2) ? 2 : 1;
        const uint32_t unitY = arrayType == 1 ? 2 : 1;
        const int64_t w = int64_t{width} - int64_t{unitX} * (left + right);
        const int64_t h = int64_t{height} - int64_t{unitY} * (top + bottom);
        if (w <= 0 || h <= 0) return std::nullopt;
        sps.width = static_cast<int>(w);
        sps.height = static_cast<int>(h);
        return sps;
    });
}

std::optional<PpsRefs> parseHevcPps(ByteView nal) {
    if (hevcType(nal) != hevcPps) return std::nullopt;
    return guarded([&]() -> std::optional<PpsRefs> {
        BitReader r(nal, 2);
        PpsRefs refs;
        refs.id = r.ueMax(63);
        refs.spsId = r.ueMax(15);
        return refs;
    });
}

std::optional<uint32_t> hevcVpsId(ByteView nal) {
    if (hevcType(nal) != hevcVps || nal.size() < 3) return std::nullopt;
    // The id is the top four bits of the first byte after the two-byte header, so no BitReader is
    // needed.
    return static_cast<uint32_t>(nal[2] >> 4);
}

namespace {

// Calls f with each unit, prefix removed, until f returns true. The result is false only when a
// prefix is cut short, zero or too long, so true means either an early stop or a clean end. Units
// before a bad prefix have already been passed to f by then.
template <typename F>
bool forEachNal(ByteView sample, F&& f) {
    size_t offset = 0;
    while (offset < sample.size()) {
        if (sample.size() - offset < 4) return false;
        const uint32_t length = (uint32_t{sample[offset]} << 24) | (uint32_t{sample[offset + 1]} << 16) |
                                (uint32_t{sample[offset + 2]} << 8) | uint32_t{sample[offset + 3]};
        offset += 4;
        // Compares with what is left rather than adding to offset, so a huge length cannot
        // overflow the sum.
        if (length == 0 || length > sample.size() - offset) return false;
        if (f(sample.subspan(offset, length))) return true;
        offset += length;
    }
    return true;
}

}  // namespace

bool isWellFormedSample(ByteView sample) {
    // The walk accepts zero units, so an empty sample has to be refused separately. The callback
    // never stops early, which makes the walk check the sample to its end.
    return !sample.empty() && forEachNal(sample, [](ByteView) { return false; });
}

bool isKeyframe(ByteView sample, bool hevc) {
    bool key = false;
    forEachNal(sample, [&](ByteView nal) {
        const auto type = hevc ? hevcType(nal) : h264Type(nal);
        // Parameter sets or other units may come before the picture, so the search goes on until
        // one matches. For HEVC, types 16 to 23 are the random access range.
        key = type && (hevc ? (*type >= 16 && *type <= 23) : *type == h264Idr);
        return key;
    });
    return key;
}

}  // namespace kelpo::VideoBitstream
