#pragma once
// Doubles for the remote window's models: a clock-driven schedule, a sound output, a scripted session,
// a clipboard in memory and a video display that records what it is given.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <utility>
#include <vector>

#include "core/media/OpusPacketEncoder.hpp"
#include "support/ManualExecutor.hpp"
#include "viewer/remote/ClipboardSync.hpp"
#include "viewer/remote/RemoteController.hpp"

namespace kelpo::viewer::test {

using namespace std::chrono_literals;

/// Work scheduled on a clock the test advances.
class ManualSchedule {
public:
    Schedule schedule() {
        return [this](std::chrono::milliseconds delay, std::function<void()> work) -> CancelWork {
            int id = ++next_;
            pending_[id] = {now_ + delay, std::move(work)};
            return [this, id] { pending_.erase(id); };
        };
    }
    /// Moves the clock on, running what falls due in time order.
    void advance(std::chrono::milliseconds by) {
        auto until = now_ + by;
        for (;;) {
            auto due = pending_.end();
            for (auto it = pending_.begin(); it != pending_.end(); ++it)
                if (it->second.first <= until && (due == pending_.end() || it->second.first < due->second.first)) due = it;
            if (due == pending_.end()) break;
            now_ = due->second.first;
            auto work = std::move(due->second.second);
            pending_.erase(due);
            work();
        }
        now_ = until;
    }
    size_t pending() const { return pending_.size(); }

private:
    std::chrono::milliseconds now_{0};
    int next_ = 0;
    std::map<int, std::pair<std::chrono::milliseconds, std::function<void()>>> pending_;
};

/// A sound output that behaves like the program's: called on the player's worker, it starts, takes
/// buffers while started (reporting them played at once while stopped), and its stop discards what is
/// waiting and reports it played. Records the order of the calls.
class AudioDouble : public std::enable_shared_from_this<AudioDouble> {
public:
    AudioOutput output() {
        auto self = shared_from_this();
        return AudioOutput{[self] { return self->record("start", true); },
                           [self] {
                               std::vector<std::function<void()>> discarded;
                               {
                                   std::lock_guard lock(self->mutex_);
                                   discarded.swap(self->waiting_);
                               }
                               self->record("stop", false);
                               for (auto& played : discarded) played();
                           },
                           [self](PcmBuffer, std::function<void()> played) {
                               {
                                   std::lock_guard lock(self->mutex_);
                                   if (self->playing_) {
                                       self->waiting_.push_back(std::move(played));
                                       played = nullptr;
                                   }
                               }
                               self->record("write", std::nullopt);
                               if (played) played();
                           }};
    }
    bool playing() const {
        std::lock_guard lock(mutex_);
        return playing_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    /// Waits until `count` calls were made; false after 10 s.
    bool waitForCalls(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    }

private:
    bool record(const char* call, std::optional<bool> playing) {
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(call);
            if (playing) playing_ = *playing;
        }
        changed_.notify_all();
        return true;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool playing_ = false;
    std::vector<std::function<void()>> waiting_;
    std::vector<std::string> calls_;
};

/// One Opus packet of 20 ms of silence.
inline Bytes quietPacket() {
    auto encoder = OpusPacketEncoder::create(64'000);
    std::vector<float> silence(960, 0.0f);
    return encoder->encode(silence, silence).at(0);
}

/// A session that records what the controller asks of it; the test delivers its events.
class ScriptedSession final : public RemoteSession {
public:
    explicit ScriptedSession(RemoteSessionSetup made) : setup(std::move(made)) {}
    void start() override { ++starts; }
    void stop() override {
        ++stops;
        if (onStop) onStop();
    }
    std::shared_ptr<FileTransfer> files() const override { return channel; }
    void send(const InputEvent& event) override { inputs.push_back(event); }
    void sendClipboard(const std::string& text) override { clipboard.push_back(text); }
    void setAudio(bool on) override { audio.push_back(on); }
    void claim() override { ++claims; }
    void sendPIN(const std::string& pin) override { pins.push_back(pin); }

    /// Delivers one event as the session does, on the (test's) main thread.
    void deliver(const ViewerSession::Event& event) { setup.onEvent(event); }

    RemoteSessionSetup setup;
    std::shared_ptr<FileTransfer> channel;
    /// Runs inside stop(), before it returns (a packet the session's thread handles meanwhile, say).
    std::function<void()> onStop;
    int starts = 0, stops = 0, claims = 0;
    std::vector<InputEvent> inputs;
    std::vector<std::string> clipboard;
    std::vector<bool> audio;
    std::vector<std::string> pins;
};

/// A clipboard in memory with a change count.
class MemoryPasteboard final : public Pasteboard {
public:
    int64_t changeCount() const override { return changes; }
    std::vector<std::filesystem::path> files() const override { return fileList; }
    std::optional<std::string> text() const override { return textValue; }
    void writeText(const std::string& value) override {
        copyText(value);
        ++writes;
    }
    void writeFiles(const std::vector<std::filesystem::path>& value) override {
        copyFiles(value);
        ++writes;
    }
    /// A copy made by another program.
    void copyText(const std::string& value) {
        textValue = value;
        fileList.clear();
        ++changes;
    }
    void copyFiles(const std::vector<std::filesystem::path>& value) {
        fileList = value;
        textValue = std::string();
        for (const auto& f : value) *textValue += f.filename().string() + "\n";
        ++changes;
    }

    int64_t changes = 0;
    int writes = 0;
    std::vector<std::filesystem::path> fileList;
    std::optional<std::string> textValue;
};

/// A video display that records its size, samples and hook.
class RecordingDisplay final : public VideoDisplay {
public:
    void setVideoSize(double width, double height) override { size = {width, height}; }
    std::pair<double, double> videoSize() const override { return size; }
    void enqueue(VideoSample sample) override { samples.push_back(std::move(sample)); }
    void setSend(std::function<void(const InputEvent&)> hook) override { send = std::move(hook); }
    void releaseInput() override { ++releases; }

    std::pair<double, double> size{16, 9};
    std::vector<VideoSample> samples;
    std::function<void(const InputEvent&)> send;
    int releases = 0;
};

/// A controller on doubles, with everything it tells the app-wide model recorded.
struct ControllerRig {
    ControllerRig() {
        RemoteController::Environment env;
        env.main = main.executor();
        env.schedule = clock.schedule();
        env.makeSession = [this](RemoteSessionSetup setup) {
            auto session = std::make_shared<ScriptedSession>(std::move(setup));
            sessions.push_back(session);
            return session;
        };
        env.pasteboard = pasteboard;
        env.audioOutput = audio->output();
        env.readSound = [this] { return storedSound; };
        env.storeSound = [this](bool on) { storedSound = on; };
        env.setSessionActivity = [this](const Bytes& fingerprint, std::optional<SessionActivity> activity) {
            if (activity)
                registry[fingerprint] = *activity;
            else
                registry.erase(fingerprint);
        };
        env.confirmEmailPIN = [this](const Bytes& fingerprint) { confirmed.push_back(fingerprint); };
        env.reveal = [this](const std::filesystem::path& file) { revealed.push_back(file); };
        env.downloads = [] { return std::filesystem::temp_directory_path() / "kelpo-remote-downloads"; };
        env.clipboardFolder = [] { return std::filesystem::temp_directory_path() / "kelpo-remote-clipboard"; };
        environment = env;
    }

    std::shared_ptr<RemoteController> make() {
        controller = RemoteController::create(environment);
        controller->setVideoView(display);
        return controller;
    }

    static KnownHost host() {
        KnownHost h;
        h.name = "Studio";
        h.hostFingerprint = Bytes{1, 2, 3};
        return h;
    }

    ScriptedSession& session() { return *sessions.back(); }

    kelpo::test::ManualExecutor main;
    ManualSchedule clock;
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<AudioDouble> audio = std::make_shared<AudioDouble>();
    std::optional<bool> storedSound;
    std::map<Bytes, SessionActivity> registry;
    std::vector<Bytes> confirmed;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::shared_ptr<ScriptedSession>> sessions;
    RemoteController::Environment environment;
    std::shared_ptr<RemoteController> controller;
};

}  // namespace kelpo::viewer::test
