/*
 * Checks the parameter sets of a stream, packs them into the configuration record a decoder
 * expects, and wraps encoded pictures in padded buffers. A format passes three stages: general
 * size limits, a codec-specific builder that parses the sets and checks their references, and a
 * trial opening of the real decoder. Failure at any stage gives null. Samples are copied without
 * being parsed and share the format they were given.
 */
#include "core/media/VideoSamples.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "core/connection/Protocol.hpp"
#include "core/media/VideoBitstream.hpp"

namespace kelpo {

namespace {

namespace vb = VideoBitstream;

// Builds the avcC record. The first sequence parameter set supplies the profile, level and picture
// size; a unit of another type fails the whole format.
std::shared_ptr<VideoFormat> h264Format(const std::vector<Bytes>& sets) {
    std::vector<const Bytes*> spss, ppss;
    std::optional<vb::H264Sps> first;
    std::set<uint32_t> spsIds;
    for (const auto& set : sets) {
        const auto type = vb::h264Type(set);
        if (type == vb::h264Sps) {
            const auto sps = vb::parseH264Sps(set);
            if (!sps) return nullptr;
            if (!first) first = sps;
            spsIds.insert(sps->id);
            spss.push_back(&set);
        } else if (type == vb::h264Pps) {
            ppss.push_back(&set);
        } else {
            return nullptr;
        }
    }
    // The record stores the sequence set count in 5 bits and the picture set count in 8, hence 31
    // and 255.
    if (!first || ppss.empty() || spss.size() > 31 || ppss.size() > 255) return nullptr;
    // References are checked after all sets are read, so a picture set may come before the
    // sequence set it names.
    for (const auto* pps : ppss) {
        const auto refs = vb::parseH264Pps(*pps);
        if (!refs || !spsIds.contains(refs->spsId)) return nullptr;
    }

    ByteWriter w;
    // The leading 1 is the record version. 0xFF is six reserved one bits and the value 3, meaning
    // NAL lengths of 3 + 1 = 4 bytes, as the samples use.
    w.u8(1).u8(first->profile).u8(first->compatibility).u8(first->level).u8(0xFF);
    // The top three bits are reserved ones: a single sequence set gives 0xE1.
    w.u8(static_cast<uint8_t>(0xE0 | spss.size()));
    // The 16-bit length cannot be cut short, because `formatDescription` refuses sets over 0xFFFF
    // bytes.
    for (const auto* s : spss) w.u16(static_cast<uint16_t>(s->size())).bytes(*s);
    w.u8(static_cast<uint8_t>(ppss.size()));
    for (const auto* p : ppss) w.u16(static_cast<uint16_t>(p->size())).bytes(*p);

    auto format = std::make_shared<VideoFormat>();
    format->codec = VideoCodec::h264;
    format->width = first->width;
    format->height = first->height;
    format->extradata = std::move(w.data);
    return format;
}

// Builds the hvcC record in the same way as `h264Format`, with video parameter sets as a third
// required type.
std::shared_ptr<VideoFormat> hevcFormat(const std::vector<Bytes>& sets) {
    std::optional<vb::HevcSps> first;
    std::set<uint32_t> vpsIds, spsIds;
    std::vector<const Bytes*> ppss;
    std::vector<uint32_t> spsVpsIds;
    // hvcC keeps one array per NAL type; the order within a type is the message's order.
    std::vector<std::pair<int, std::vector<const Bytes*>>> arrays;
    for (const auto& set : sets) {
        const auto type = vb::hevcType(set);
        if (type == vb::hevcVps) {
            const auto id = vb::hevcVpsId(set);
            if (!id) return nullptr;
            vpsIds.insert(*id);
        } else if (type == vb::hevcSps) {
            const auto sps = vb::parseHevcSps(set);
            if (!sps) return nullptr;
            if (!first) first = sps;
            spsIds.insert(sps->id);
            spsVpsIds.push_back(sps->vpsId);
        } else if (type == vb::hevcPps) {
            ppss.push_back(&set);
        } else {
            return nullptr;
        }
        if (set.size() > 0xFFFF) return nullptr;
        // Finds the array of this NAL type or appends one, so arrays stand in order of first
        // appearance. VPS, SPS, PPS, PPS gives three arrays, the last with two units.
        auto it = std::find_if(arrays.begin(), arrays.end(), [&](const auto& a) { return a.first == *type; });
        if (it == arrays.end()) it = arrays.insert(arrays.end(), {*type, {}});
        it->second.push_back(&set);
    }
    if (vpsIds.empty() || !first || ppss.empty()) return nullptr;
    // Each sequence set must name a video set that is present, and below each picture set a
    // sequence set, whatever order they arrived in.
    for (const auto id : spsVpsIds) {
        if (!vpsIds.contains(id)) return nullptr;
    }
    for (const auto* pps : ppss) {
        const auto refs = vb::parseHevcPps(*pps);
        if (!refs || !spsIds.contains(refs->spsId)) return nullptr;
    }

    ByteWriter w;
    w.u8(1);
    // Two bits of profile space, one of tier, five of profile: space 0, tier 1, profile 1 gives
    // 0x21.
    w.u8(static_cast<uint8_t>(first->profileSpace << 6 | first->tier << 5 | first->profile));
    w.u32(first->compatibilityFlags);
    // The constraint flags take 48 bits, written as the upper 16 and then the lower 32.
    w.u16(static_cast<uint16_t>(first->constraintFlags >> 32)).u32(static_cast<uint32_t>(first->constraintFlags));
    w.u8(first->level);
    w.u16(0xF000);  // min_spatial_segmentation_idc 0
    w.u8(0xFC);     // parallelismType 0
    // The high bits of this byte and the next two are reserved ones. Chroma format 1, which is
    // 4:2:0, gives 0xFD.
    w.u8(static_cast<uint8_t>(0xFC | first->chromaFormat));
    w.u8(static_cast<uint8_t>(0xF8 | first->bitDepthLumaMinus8));
    w.u8(static_cast<uint8_t>(0xF8 | first->bitDepthChromaMinus8));
    w.u16(0);  // avgFrameRate
    // Layer count, nesting flag, and 3 for 4-byte NAL lengths: one nested layer gives 8 + 4 + 3 =
    // 0x0F.
    w.u8(static_cast<uint8_t>(first->maxSubLayers << 3 | (first->temporalIdNesting ? 4 : 0) | 3));
    w.u8(static_cast<uint8_t>(arrays.size()));
    for (const auto& [type, units] : arrays) {
        // The top bit declares the array complete, meaning that no further sets of this type come
        // inside the stream. Type 32 becomes 0xA0.
        w.u8(static_cast<uint8_t>(0x80 | type)).u16(static_cast<uint16_t>(units.size()));
        for (const auto* u : units) w.u16(static_cast<uint16_t>(u->size())).bytes(*u);
    }

    auto format = std::make_shared<VideoFormat>();
    format->codec = VideoCodec::hevc;
    format->width = first->width;
    format->height = first->height;
    format->extradata = std::move(w.data);
    return format;
}

// The decoder's own reading of the parameter sets, failing on any error they hold.
bool decoderAccepts(const VideoFormat& format) {
    const AVCodec* codec = avcodec_find_decoder(format.codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return false;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return false;
    // The parser may read past the end, so a zeroed tail is required. The memory must come from
    // the av_malloc family because the context takes it over and frees it.
    context->extradata = static_cast<uint8_t*>(av_mallocz(format.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    bool ok = false;
    if (context->extradata) {
        std::memcpy(context->extradata, format.extradata.data(), format.extradata.size());
        context->extradata_size = static_cast<int>(format.extradata.size());
        // Makes the decoder treat damage in the sets as an error, so that opening fails instead of
        // carrying on.
        context->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
        context->thread_count = 1;
        ok = avcodec_open2(context, codec, nullptr) == 0;
    }
    // Frees the context together with `extradata`, whether or not the opening succeeded.
    avcodec_free_context(&context);
    return ok;
}

}  // namespace

std::shared_ptr<const VideoFormat> VideoSamples::formatDescription(const std::vector<Bytes>& parameterSets,
                                                                    VideoCodec codec) {
    // These limits hold for both builders, which write set lengths in 16 bits.
    if (parameterSets.empty() || parameterSets.size() > 255) return nullptr;
    for (const auto& set : parameterSets) {
        if (set.empty() || set.size() > 0xFFFF) return nullptr;
    }
    auto format = codec == VideoCodec::hevc ? hevcFormat(parameterSets) : h264Format(parameterSets);
    if (!format) return nullptr;
    format->parameterSets = parameterSets;
    // Runs last because it needs the finished record; it catches errors in the sets that the
    // parsers here do not look for.
    if (!decoderAccepts(*format)) return nullptr;
    return format;
}

std::optional<VideoSample> VideoSamples::sampleBuffer(ByteView sample, const std::shared_ptr<const VideoFormat>& format,
                                                      uint64_t ptsMicros) {
    if (sample.empty() || !format) return std::nullopt;
    auto storage = std::make_shared<Bytes>();
    // Reserving the full size first lets the copy and the padding share one allocation.
    storage->reserve(sample.size() + VideoSample::padding);
    storage->assign(sample.begin(), sample.end());
    storage->resize(sample.size() + VideoSample::padding, 0);
    VideoSample out;
    out.format = format;
    out.storage = std::move(storage);
    // The comparison is made unsigned, before the cast, so a time above the signed maximum is held
    // there and does not turn negative.
    out.ptsMicros = static_cast<int64_t>(std::min<uint64_t>(ptsMicros, std::numeric_limits<int64_t>::max()));
    out.displayImmediately = true;
    return out;
}

}  // namespace kelpo
