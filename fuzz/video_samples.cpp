// A video stream as the viewer receives it: format messages (1, 3) and frame messages (2), read as the
// session reads them, and every sample decoded by one video decoder. Input: the frames the host sends.

#include <cstdlib>

#include "core/connection/Errors.hpp"
#include "core/media/VideoBitstream.hpp"
#include "core/media/VideoDecoder.hpp"
#include "core/media/VideoSamples.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;

// One decoder and one current format last for the whole input, so a format message governs the
// frame messages after it until another usable one replaces it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoder = VideoDecoder::create([](VideoPicture) {});
    std::shared_ptr<const VideoFormat> format;
    for (const auto& frame : fuzz::frames(ByteView(data, size))) {
        try {
            switch (frame.type) {
            case static_cast<uint8_t>(MessageType::videoFormat):
            case static_cast<uint8_t>(MessageType::videoFormatH264): {
                const auto codec = frame.type == static_cast<uint8_t>(MessageType::videoFormat) ? VideoCodec::hevc
                                                                                                  : VideoCodec::h264;
                // A payload that parses but yields no description leaves the earlier format in
                // place, and later frames are still read with that one.
                if (auto next = VideoSamples::formatDescription(VideoMessage::parseFormat(frame.payload), codec)) {
                    format = next;
                }
                break;
            }
            case static_cast<uint8_t>(MessageType::videoFrame): {
                // Parsing comes before the format check, so the frame parser sees the payload even
                // when no format has arrived yet.
                const auto parsed = VideoMessage::parseFrame(frame.payload);
                if (!format) break;
                auto sample = VideoSamples::sampleBuffer(parsed.sample, format, parsed.ptsMicros);
                if (!sample) break;
                // Building a sample may rewrite its bytes but must keep their number, and its time
                // must not be negative.
                if (sample->bytes().size() != parsed.sample.size() || sample->ptsMicros < 0) std::abort();
                if (VideoBitstream::isWellFormedSample(sample->bytes())) {
                    (void)VideoBitstream::isKeyframe(sample->bytes(), format->codec == VideoCodec::hevc);
                }
                // The sample is moved away here, so whatever reads it has to come before this
                // call.
                decoder->submit(std::move(*sample));
                break;
            }
            default:
                break;
            }
        } catch (const ProtocolError&) {
        }
    }
    // Lets the work queued by submit end before the input counts as done.
    decoder->waitUntilIdle();
    return 0;
}
