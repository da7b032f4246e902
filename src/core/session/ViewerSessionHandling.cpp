// Inner messages that the file channel did not take, and the events they give.
#include "core/connection/Messages.hpp"
#include "core/platform/Text.hpp"
#include "core/media/AudioMessage.hpp"
#include "core/session/ViewerSession.hpp"
#include "core/trust/ConnectionPIN.hpp"

namespace kelpo {

// Turns one inner message into at most one session event, or passes it on to peerCandidates,
// handlePINResult or the audio handler. State that other threads read is changed in a short block
// under lock_, and emit is called after that block ends, so lock_ is not held while an event is
// handed over.
void ViewerSession::handle(Attempt& attempt, uint8_t type, ByteView payload, std::stop_token stop) {
    switch (type) {
    case static_cast<uint8_t>(MessageType::videoFormat):
    case static_cast<uint8_t>(MessageType::videoFormatH264): {
        auto sets = VideoMessage::parseFormat(payload);
        auto codec = type == static_cast<uint8_t>(MessageType::videoFormat) ? VideoCodec::hevc : VideoCodec::h264;
        auto format = VideoSamples::formatDescription(sets, codec);
        // Sets that give no description leave the earlier format_ in place, and later frames are
        // still built with it.
        if (!format) return;
        format_ = format;
        emit(SessionEvent::VideoSize{static_cast<double>(format->width), static_cast<double>(format->height)}, stop);
        return;
    }
    case static_cast<uint8_t>(MessageType::videoFrame): {
        auto frame = VideoMessage::parseFrame(payload);
        // A sample needs its format, so frames that arrive before the first usable format message
        // are dropped.
        if (!format_) return;
        auto sample = VideoSamples::sampleBuffer(frame.sample, format_, frame.ptsMicros);
        if (!sample) return;
        emit(SessionEvent::Frame{std::move(*sample)}, stop);
        return;
    }
    case static_cast<uint8_t>(MessageType::hostStatus):
        // An empty payload counts as status 0; otherwise the first byte alone decides.
        emit(SessionEvent::HostStatusChanged{HostStatus{payload.empty() ? uint8_t{0} : payload[0]}}, stop);
        return;
    case static_cast<uint8_t>(MessageType::takenOver): {
        // Names from other devices are cleaned before they are shown.
        std::string name = sanitizedName(decodeUTF8Lossy(payload));
        {
            std::lock_guard guard(lock_);
            // Set before the event goes out, so whoever reacts to TakenOver already finds retrying
            // stopped. The resumed message clears it again.
            stopRetrying_ = true;
        }
        emit(SessionEvent::TakenOver{std::move(name)}, stop);
        return;
    }
    case static_cast<uint8_t>(MessageType::resumed): {
        {
            std::lock_guard guard(lock_);
            stopRetrying_ = false;
        }
        emit(SessionEvent::Resumed{}, stop);
        return;
    }
    case static_cast<uint8_t>(MessageType::clipboard):
        if (auto text = ClipboardMessage::decode(payload)) emit(SessionEvent::Clipboard{std::move(*text)}, stop);
        return;
    case DirectPath::candidatesMessage:
        peerCandidates(attempt, payload);
        return;
    case ConnectionPIN::required: {
        {
            std::lock_guard guard(lock_);
            pinWaiting_ = true;
        }
        // No text means a first request for the PIN. handlePINResult emits the same event with a
        // text after a wrong answer.
        emit(SessionEvent::PinRequired{std::nullopt}, stop);
        return;
    }
    case ConnectionPIN::result:
        handlePINResult(payload, stop);
        return;
    case AudioMessage::packet:
        if (auto packet = AudioMessage::decodePacket(payload); packet && audioHandler_) {
            // stop() marks the session under the same lock, so no call starts or runs after it returns.
            std::lock_guard guard(handlerLock_);
            if (!stopped_->load()) audioHandler_(packet->opus);
        }
        return;
    case AddedDevices::message:
        // An empty list is dropped like an undecodable one, so a notice has at least one entry.
        if (auto entries = AddedDevices::decode(payload); entries && !entries->empty()) {
            emit(SessionEvent::AddedDevicesNotice{std::move(*entries)}, stop);
        }
        return;
    default:
        // The audio format, messages of the viewer-to-host direction and unknown types are ignored.
        return;
    }
}

// Sorts the answer to a PIN into three cases: accepted, wrong with no lock time, and locked. Only
// the locked case stops retrying.
void ViewerSession::handlePINResult(ByteView payload, std::stop_token stop) {
    auto result = ConnectionPIN::decodeResult(payload);
    if (!result) return;
    if (result->ok) {
        {
            std::lock_guard guard(lock_);
            pinWaiting_ = false;
        }
        emit(SessionEvent::PinAccepted{}, stop);
    } else if (result->lockSeconds < 1) {
        {
            std::lock_guard guard(lock_);
            // With no attempts left the session no longer waits for a PIN, though the event below
            // is still emitted.
            pinWaiting_ = result->attemptsLeft > 0;
        }
        // One attempt left reads "1 attempt left"; 0 and 3 both take the plural.
        std::string problem = "Wrong PIN \u2014 " + std::to_string(result->attemptsLeft) + " attempt" +
                              (result->attemptsLeft == 1 ? "" : "s") + " left";
        emit(SessionEvent::PinRequired{std::move(problem)}, stop);
    } else {
        {
            std::lock_guard guard(lock_);
            stopRetrying_ = true;
            pinWaiting_ = false;
        }
        // Rounds the lock time up to whole minutes: 60 seconds give 119 / 60 = 1, and 61 give 120
        // / 60 = 2. Widening to 64 bits comes before the addition.
        emit(SessionEvent::PinLocked{(int64_t{result->lockSeconds} + 59) / 60}, stop);
    }
}

}  // namespace kelpo
