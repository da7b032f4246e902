// Inner messages: the codecs of input events, video format and frame messages, clipboard text, host
// status and capabilities. Input: a message number, then its payload. Whatever decodes must survive its
// own encoder unchanged.

#include <cstdlib>

#include "core/connection/Errors.hpp"
#include "core/connection/Messages.hpp"

using namespace kelpo;

namespace {

/// The payload of a frame built by an encoder.
ByteView payloadOf(const Bytes& frame) { return ByteView(frame).subspan(5); }

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG and the fuzzer
// sees a failure as a crash.
void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

// The same payload goes through each codec in turn, whatever the message number; only the input
// event decoder is given that number. Each throwing decoder has its own try block, so a truncated
// refusal by one does not keep the payload from the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t type = data[0];
    const ByteView payload(data + 1, size - 1);
    (void)messageTypeFrom(type);
    (void)videoCodecFrom(type);
    (void)VideoCodecs::preferred(type);

    try {
        if (auto event = InputEvent::decode(type, payload)) {
            const Bytes frame = event->encoded();
            // A text over sentTextBytes is left out of the comparison below, since its encoded
            // form need not hold all of it.
            const bool textCut = std::holds_alternative<Text>(event->value) &&
                                 std::get<Text>(event->value).text.size() > InputEvent::sentTextBytes;
            if (!textCut) check(InputEvent::decode(frame[0], payloadOf(frame)) == event);
            if (const auto* scroll = std::get_if<Scroll>(&event->value)) {
                (void)InputEvent::wheelSteps(scroll->dx);
                (void)InputEvent::wheelSteps(scroll->dy);
            }
        }
    } catch (const ProtocolError& error) {
        check(error.kind() == ProtocolError::Kind::truncated);
    }

    try {
        const auto sets = VideoMessage::parseFormat(payload);
        check(sets.size() <= 255);
        for (const auto& set : sets) check(set.size() <= 65'535);
        // The sets are always encoded as h264, so this compares the parameter sets alone and says
        // nothing about the codec.
        check(VideoMessage::parseFormat(payloadOf(VideoMessage::format(sets, VideoCodec::h264))) == sets);
    } catch (const ProtocolError& error) {
        check(error.kind() == ProtocolError::Kind::truncated);
    }

    try {
        const auto frame = VideoMessage::parseFrame(payload);
        const auto again = VideoMessage::parseFrame(payloadOf(VideoMessage::frame(frame.keyframe, frame.ptsMicros, frame.sample)));
        check(again.keyframe == frame.keyframe && again.ptsMicros == frame.ptsMicros && again.sample == frame.sample);
    } catch (const ProtocolError& error) {
        check(error.kind() == ProtocolError::Kind::truncated);
    }

    // A refusal here is an empty optional, not an exception. Only an empty text may have no
    // encoding.
    if (auto text = ClipboardMessage::decode(payload)) {
        if (auto frame = ClipboardMessage::encode(*text)) check(ClipboardMessage::decode(payloadOf(*frame)) == text);
        else check(text->empty());
    }

    if (!payload.empty()) {
        const HostStatus status{payload[0]};
        const Bytes frame = status.message();
        // Six bytes are the five that payloadOf skips plus the status byte; a payload of 01 ff
        // must give a frame ending in 01.
        check(frame.size() == 6 && frame[5] == payload[0]);
        (void)status.isLocked();
    }
    return 0;
}
