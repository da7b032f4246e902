/*
 * Runs one viewer's session as a gate followed by streams. The constructor either admits the
 * viewer or leaves the gate shut; while it is shut, handle() accepts a PIN answer and merely notes
 * what the viewer can decode and whether it wants sound. admit() opens the gate, builds the file
 * channel and starts the sound thread, and the picture thread follows once the capabilities are
 * known. The session thread passes the pointer and the sound switch to those threads under lock_,
 * and changed_ wakes the sound thread when the switch changes.
 */
#include "host/DemoSession.hpp"

#include <cmath>
#include <numbers>

#include "core/connection/Messages.hpp"
#include "core/media/AudioMessage.hpp"
#include "core/media/OpusPacketEncoder.hpp"
#include "core/platform/Crypto.hpp"
#include "core/trust/ConnectionPIN.hpp"

namespace kelpo::demo {

// The lock-out is keyed by a hash of the viewer's key, not by its name or this session, so a
// viewer that reconnects meets the same entry. Without a PIN, admit() runs here, before any
// message has come, so the picture still waits for the capabilities.
DemoSession::DemoSession(DemoSessionSetup setup, test::LoopbackHost::Reply reply, Bytes viewerKey,
                         std::string viewerName)
    : setup_(std::move(setup)),
      reply_(std::move(reply)),
      lockoutKey_(hex(crypto::sha256(viewerKey))),
      viewerName_(std::move(viewerName)) {
    setup_.say("session started with \"" + viewerName_ + "\"");
    if (!setup_.pin) {
        admit();
        return;
    }
    if (int64_t locked = setup_.lockout->lockRemaining(lockoutKey_); locked > 0) {
        send(ConnectionPIN::encodeResult(false, 0, locked));
        setup_.say("pin locked for " + std::to_string(locked) + " s");
        return;
    }
    send(ConnectionPIN::encodeRequired(setup_.lockout->attemptsLeft(lockoutKey_)));
    setup_.say("pin asked");
}

// Both stops are requested before either join, so the threads wind down side by side. A thread
// that never started is not joinable, and files_ is null if the viewer was never admitted.
DemoSession::~DemoSession() {
    video_.request_stop();
    audio_.request_stop();
    if (video_.joinable()) video_.join();
    if (audio_.joinable()) audio_.join();
    if (files_) files_->cancelAll("disconnected");
    setup_.say("session ended");
}

// Also runs on the picture and sound threads, where an exception leaving the thread function would
// end the whole program.
void DemoSession::send(ByteView frame) const {
    try {
        reply_(frame);
    } catch (const std::exception&) {
        // The link is gone; the session ends when the host sees it.
    }
}

void DemoSession::handle(const Frame& inner) {
    const ByteView payload = inner.payload;
    if (!admitted_) {
        // Until the PIN is right, only the answer counts; the first records are remembered.
        if (inner.type == ConnectionPIN::answer) {
            checkPIN(payload);
        } else if (inner.type == static_cast<uint8_t>(MessageType::capabilities) && !payload.empty()) {
            // Kept so that admit() can start the picture at once, without the viewer sending this
            // again.
            capabilities_ = payload[0];
        } else if (inner.type == AudioMessage::enable) {
            std::lock_guard lock(lock_);
            // Needs no notify: the sound thread does not exist before admit(), and it reads the
            // flag before it first sleeps.
            audioOn_ = !payload.empty() && payload[0] == 1;
        }
        return;
    }
    // files_ is set whenever admitted_ is, so it needs no null check here. The file channel sees
    // each message first, and only what it declines goes on to the switch.
    if (files_->handle(inner.type, payload)) return;
    switch (inner.type) {
    case static_cast<uint8_t>(MessageType::capabilities):
        if (!payload.empty()) capabilities_ = payload[0];
        startVideo();
        return;
    case AudioMessage::enable: {
        {
            std::lock_guard lock(lock_);
            audioOn_ = !payload.empty() && payload[0] == 1;
        }
        changed_.notify_all();
        return;
    }
    case static_cast<uint8_t>(MessageType::clipboard): {
        auto text = ClipboardMessage::decode(payload);
        if (!text) return;
        if (auto echo = ClipboardMessage::encode(*text)) {
            send(*echo);
            setup_.say("clipboard echoed (" + std::to_string(text->size()) + " bytes)");
        }
        return;
    }
    case static_cast<uint8_t>(MessageType::claim):
        // One viewer at a time: the one asking is the active one.
        send(frameMessage(static_cast<uint8_t>(MessageType::resumed), {}));
        return;
    default:
        break;
    }
    std::optional<InputEvent> event;
    try {
        // A message that does not decode as input is dropped, and the session carries on.
        event = InputEvent::decode(inner.type, payload);
    } catch (const std::exception&) {
        return;
    }
    if (!event) return;
    std::lock_guard lock(lock_);
    if (auto* move = std::get_if<MouseMove>(&event->value)) {
        // A move does not say whether a button is held, so the last known state is kept: after a
        // press, the cross stays red through a drag until the release arrives. With no earlier
        // mark it counts as not pressed.
        pointer_ = PointerMark{move->x, move->y, pointer_ && pointer_->pressed};
    } else if (auto* button = std::get_if<MouseButton>(&event->value)) {
        pointer_ = PointerMark{button->x, button->y, button->down};
    }
}

// Reached only while the viewer is not admitted, which implies that setup_.pin is set, since the
// constructor admits at once without one. The lock-out is given the comparison as a callback and
// decides the outcome. On a right PIN the result goes out before admit() sends the host status.
void DemoSession::checkPIN(ByteView payload) {
    const std::string typed = ConnectionPIN::decodeAnswer(payload);
    auto outcome = setup_.lockout->check(lockoutKey_, [&] { return setup_.pin->matches(typed); });
    switch (outcome.kind) {
    case PINLockout::Outcome::Kind::right:
        send(ConnectionPIN::encodeResult(true, ConnectionPIN::maxAttempts, 0));
        setup_.say("pin accepted");
        admit();
        return;
    case PINLockout::Outcome::Kind::wrong:
        send(ConnectionPIN::encodeResult(false, outcome.attemptsLeft, outcome.lockSeconds));
        setup_.say("pin wrong, " + std::to_string(outcome.attemptsLeft) + " attempts left");
        return;
    case PINLockout::Outcome::Kind::locked:
        send(ConnectionPIN::encodeResult(false, 0, outcome.lockSeconds));
        setup_.say("pin locked for " + std::to_string(outcome.lockSeconds) + " s");
        return;
    }
}

// Runs at most once per session: from the constructor, or from checkPIN(), which is no longer
// reached once admitted_ is true.
void DemoSession::admit() {
    admitted_ = true;
    send(HostStatus{}.message());
    FileTransfer::Setup files;
    files.inbox = setup_.folders.received;
    files.browseRoot = setup_.folders.browse;
    files.acceptsUploads = true;
    files.clipboardRoot = setup_.folders.clipboard;
    files.backlog = setup_.backlog;
    // The file channel's callbacks hold copies of reply_ and say instead of this, so they do not
    // depend on the session object's lifetime.
    files.send = [reply = reply_](Bytes frame) {
        try {
            reply(frame);
        } catch (const std::exception&) {
        }
    };
    auto say = setup_.say;
    files.callbacks.onReceived = [say](const std::filesystem::path& file) { say("file received " + file.string()); };
    files.callbacks.onDelivered = [say](const std::string& name) { say("file delivered " + name); };
    files.callbacks.onFailed = [say](const std::string& text) { say("file failed: " + text); };
    files.callbacks.onClipboardFiles = [say](const std::vector<std::filesystem::path>& list) {
        say("clipboard files received (" + std::to_string(list.size()) + ")");
    };
    files_ = std::make_shared<FileTransfer>(std::move(files));
    audio_ = std::jthread([this](std::stop_token stop) { streamAudio(stop); });
    startVideo();
}

void DemoSession::startVideo() {
    // video_ stays joinable even after streamVideo() has returned, so a repeated capabilities
    // message neither starts a second stream nor retries an encoder that failed to open.
    if (!capabilities_ || video_.joinable()) return;
    if ((*capabilities_ & static_cast<uint8_t>(VideoCodec::h264)) == 0) {
        setup_.say("video: the viewer does not decode H.264; no picture");
        return;
    }
    video_ = std::jthread([this](std::stop_token stop) { streamVideo(stop); });
}

bool DemoSession::waitUntil(std::stop_token& stop, std::chrono::steady_clock::time_point due) {
    std::unique_lock lock(lock_);
    // The predicate is always false, so a notify meant for the sound switch cannot cut the wait
    // short; only the due time or a stop ends it. A due time already past returns at once.
    changed_.wait_until(lock, stop, due, [] { return false; });
    return !stop.stop_requested();
}

void DemoSession::streamVideo(std::stop_token stop) {
    std::string error;
    auto encoder = VideoEncoder::create(setup_.video, &error);
    if (!encoder) {
        setup_.say("video: " + error);
        return;
    }
    send(VideoMessage::format(encoder->parameterSets(), VideoCodec::h264));
    const int fps = setup_.video.framesPerSecond;
    const auto start = std::chrono::steady_clock::now();
    YuvPicture picture = YuvPicture::blank(setup_.video.width, setup_.video.height);
    for (int64_t index = 0;; ++index) {
        // Due times are counted from the start, not from the previous picture, so delays do not
        // add up: at 30 pictures a second, number 3 is due at 100,000 µs.
        if (!waitUntil(stop, start + std::chrono::microseconds(index * 1'000'000 / fps))) return;
        // A connection that cannot keep up loses pictures, never gains delay.
        if (setup_.backlog() > videoBacklogLimit) continue;
        std::optional<PointerMark> pointer;
        {
            // Copies the mark so that drawing and encoding run without the lock and do not hold up
            // handle().
            std::lock_guard lock(lock_);
            pointer = pointer_;
        }
        drawDemoPicture(picture, index, fps, pointer);
        if (auto sample = encoder->encode(picture)) {
            send(VideoMessage::frame(sample->keyframe, static_cast<uint64_t>(index * 1'000'000 / fps), sample->data));
        }
    }
}

void DemoSession::streamAudio(std::stop_token stop) {
    auto encoder = OpusPacketEncoder::create(64'000);
    if (!encoder) {
        setup_.say("sound: the Opus encoder does not open");
        return;
    }
    constexpr int rate = AudioMessage::sampleRate, block = AudioMessage::frameSamples;
    constexpr auto packetTime = std::chrono::microseconds(1'000'000LL * block / rate);
    std::vector<float> left(block), right(block);
    // Counts on across pauses, while the packet clock below restarts each time sound is switched
    // on.
    int64_t sample = 0;
    while (!stop.stop_requested()) {
        {
            // Silent until the viewer wants sound.
            std::unique_lock lock(lock_);
            if (!changed_.wait(lock, stop, [&] { return audioOn_; })) return;
        }
        send(AudioMessage::encodeFormat());
        const auto start = std::chrono::steady_clock::now();
        for (int64_t packet = 0;; ++packet) {
            if (!waitUntil(stop, start + packet * packetTime)) return;
            {
                std::lock_guard lock(lock_);
                // Switching off is noticed at the next packet; the outer loop then sleeps again
                // and sends the format anew when sound returns.
                if (!audioOn_) break;
            }
            // A 440 Hz beep for the first fifth of every second.
            for (int i = 0; i < block; ++i, ++sample) {
                // A fifth of a second at 440 Hz is 88 whole cycles, so the beep starts and stops
                // near zero, without a jump.
                const bool on = sample % rate < rate / 5;
                const double value = on ? 0.2 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(sample) / rate) : 0.0;
                left[static_cast<size_t>(i)] = right[static_cast<size_t>(i)] = static_cast<float>(value);
            }
            for (const auto& opus : encoder->encode(left, right)) {
                send(AudioMessage::encodePacket(static_cast<uint64_t>(sample * 1'000'000 / rate), opus));
            }
        }
    }
}

}  // namespace kelpo::demo
