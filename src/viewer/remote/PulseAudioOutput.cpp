#include "viewer/remote/PulseAudioOutput.hpp"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/platform/Log.hpp"
#include "core/platform/ThreadReaper.hpp"

namespace kelpo::viewer {
namespace {

constexpr int64_t sampleRate = AudioMessage::sampleRate;
constexpr size_t bytesPerFrame = AudioMessage::channels * sizeof(float);
constexpr pa_usec_t millisecond = 1000;
// Connecting again while no server is there.
constexpr pa_usec_t retryDelay = 1000 * millisecond;
// Timing updates while buffers wait to be reported played: libpulse's own slow down to one in 1.5 s,
// far longer than the player's 200 ms of waiting buffers. After a stall the stream holds the whole
// backlog (about 160 ms of a 150 ms stall), and reports that come late by more than a few milliseconds
// would make the player drop packets.
constexpr pa_usec_t timingPeriod = 5 * millisecond;
// The stream's buffer: 80 ms in all, about 20 ms of it in the sink (half of what is left after twice
// minreq). Playing starts, and after a dry spell starts again, once 60 ms wait, so a stream that runs dry
// pauses where it is instead of the server playing on past what comes later; 60 ms also covers the sink's
// 20 ms, the next buffer's 20 ms and a little lateness, so a steady stream never runs dry.
constexpr pa_usec_t targetLength = 80 * millisecond;
constexpr pa_usec_t minimumRequest = 20 * millisecond;
constexpr pa_usec_t prebuffer = 60 * millisecond;
// Less than the prebuffer waits unplayed until more comes; once nothing has come for this long, it plays.
constexpr pa_usec_t quietBeforeTrigger = 40 * millisecond;

struct Start {};
struct Stop {};
struct Write {
    PcmBuffer pcm;
    std::function<void()> played;
};
using Command = std::variant<Start, Stop, Write>;

// What the closures share with the sink thread: commands in order, and the mainloop to wake for them.
struct Mailbox {
    std::mutex mutex;
    std::deque<Command> commands;
    bool ended = false;  // the last closure has gone
    pa_mainloop* loop = nullptr;  // freed by the sink thread once ended

    void post(Command command) {
        std::lock_guard lock(mutex);
        commands.push_back(std::move(command));
        pa_mainloop_wakeup(loop);
    }
};

// Held by every closure; the last one's end asks the sink thread to end. Nothing touches the mainloop
// after this, so the thread frees it once it has seen `ended`.
struct Handle {
    explicit Handle(std::shared_ptr<Mailbox> shared) : mailbox(std::move(shared)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        std::lock_guard lock(mailbox->mutex);
        mailbox->ended = true;
        pa_mainloop_wakeup(mailbox->loop);
    }

    const std::shared_ptr<Mailbox> mailbox;
};

std::mutex& hookLock() {
    static std::mutex lock;
    return lock;
}
std::function<void()>& waitHook() {
    static auto* const hook = new std::function<void()>;  // never destroyed: a sink thread may outlive exit
    return *hook;
}

void startTimer(pa_mainloop_api* api, pa_time_event* timer, pa_usec_t delay) {
    timeval at{};
    pa_gettimeofday(&at);
    pa_timeval_add(&at, delay);
    api->time_restart(timer, &at);
}

void stopTimer(pa_mainloop_api* api, pa_time_event* timer) { api->time_restart(timer, nullptr); }

// The sink thread's state; every member is touched on that thread only.
class Sink {
public:
    explicit Sink(Mailbox& mailbox)
        : mailbox_(mailbox),
          api_(pa_mainloop_get_api(mailbox.loop)),
          retry_(api_->time_new(api_, nullptr, &Sink::retryDue, this)),
          timing_(api_->time_new(api_, nullptr, &Sink::timingDue, this)) {}
    ~Sink() {
        disconnect();
        api_->time_free(retry_);
        api_->time_free(timing_);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Runs commands and the server's events until the last closure has gone.
    void run() {
        for (;;) {
            std::deque<Command> commands;
            bool ended = false;
            {
                std::lock_guard lock(mailbox_.mutex);
                commands.swap(mailbox_.commands);
                ended = mailbox_.ended;
            }
            for (auto& command : commands) std::visit([this](auto& c) { handle(c); }, command);
            if (ended) return;
            if (failure_) lose();
            std::function<void()> hook;
            {
                std::lock_guard lock(hookLock());
                hook = waitHook();
            }
            if (hook) hook();
            // Preparing drains the loop's wake-ups, those of commands posted since the queue was taken
            // included; the queue is looked at again after it, and a command found there wakes the poll.
            pa_mainloop_prepare(mailbox_.loop, -1);
            {
                std::lock_guard lock(mailbox_.mutex);
                if (!mailbox_.commands.empty() || mailbox_.ended) pa_mainloop_wakeup(mailbox_.loop);
            }
            // Blocks until a server event, a timer or a wake-up by a closure. Played reports run in the
            // dispatch and may post commands or end the output; the next round sees them.
            pa_mainloop_poll(mailbox_.loop);
            pa_mainloop_dispatch(mailbox_.loop);
        }
    }

private:
    void handle(Start&) {
        if (wanted_) return;
        wanted_ = true;
        connect();
    }

    void handle(Stop&) {
        wanted_ = false;
        stopTimer(api_, retry_);
        disconnect();
    }

    void handle(Write& write) {
        if (wanted_ && context_ && !failure_) {
            if (ready_) {
                send(write);
            } else {
                waiting_.push_back(std::move(write));  // connecting
            }
            return;
        }
        write.played();  // stopped, or no server
    }

    void connect() {
        context_ = pa_context_new(api_, "Kelpo Viewer");
        if (!context_) {
            fail("cannot make a sound server context");
            return;
        }
        pa_context_set_state_callback(context_, &Sink::contextChanged, this);
        // No autospawn: the desktop runs its sound server (or starts it on demand through its socket);
        // trying again every second would otherwise start a server where the user runs none, or beat a
        // desktop's own server that starts late.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            fail(pa_strerror(pa_context_errno(context_)));
        }
    }

    static void contextChanged(pa_context* context, void* self) {
        auto* sink = static_cast<Sink*>(self);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            sink->openStream();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            sink->fail(pa_strerror(pa_context_errno(context)));
            break;
        default:
            break;
        }
    }

    void openStream() {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(sampleRate),
                                 static_cast<uint8_t>(AudioMessage::channels)};
        stream_ = pa_stream_new(context_, "Remote sound", &format, nullptr);
        if (!stream_) {
            fail(pa_strerror(pa_context_errno(context_)));
            return;
        }
        pa_stream_set_state_callback(stream_, &Sink::streamChanged, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(targetLength, &format));
        attributes.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(prebuffer, &format));
        attributes.minreq = static_cast<uint32_t>(pa_usec_to_bytes(minimumRequest, &format));
        attributes.fragsize = static_cast<uint32_t>(-1);
        if (pa_stream_connect_playback(stream_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
            fail(pa_strerror(pa_context_errno(context_)));
        }
    }

    static void streamChanged(pa_stream* stream, void* self) {
        auto* sink = static_cast<Sink*>(self);
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            sink->streamReady();
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            sink->fail(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
            break;
        default:
            break;
        }
    }

    void streamReady() {
        ready_ = true;
        written_ = 0;
        if (lost_) {
            lost_ = false;
            logDiagnostic("sound: playing again");
        }
        auto waiting = std::exchange(waiting_, {});
        for (auto& write : waiting) send(write);
    }

    void send(Write& write) {
        const auto frames = write.pcm.frames();
        std::vector<float> samples(static_cast<size_t>(frames) * AudioMessage::channels);
        for (size_t i = 0; i < static_cast<size_t>(frames); ++i) {
            samples[2 * i] = write.pcm.channels[0][i];
            samples[2 * i + 1] = write.pcm.channels[1][i];
        }
        // Written at once, past what the server asked for if need be: the player keeps at most 200 ms
        // waiting, far below the stream's maximum.
        if (pa_stream_write(stream_, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            fail(pa_strerror(pa_context_errno(context_)));
            write.played();
            return;
        }
        written_ += frames;
        lastWrite_ = pa_rtclock_now();
        triggered_ = false;
        played_.emplace_back(written_, std::move(write.played));
        if (!timingAsked_) {
            timingAsked_ = true;
            startTimer(api_, timing_, timingPeriod);
        }
    }

    // Asks the server how far it has read the stream. A buffer counts as played once the sink has taken
    // it (the sink then plays it within its own latency, about 20 ms): the sink's latency is no good
    // measure while the stream waits, and an idle sink's can be seconds.
    static void timingDue(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        auto* sink = static_cast<Sink*>(self);
        if (!sink->ready_) return;
        sink->timingUpdate_ = pa_stream_update_timing_info(sink->stream_, &Sink::timingUpdated, sink);
        if (!sink->timingUpdate_) sink->fail(pa_strerror(pa_context_errno(sink->context_)));
    }

    static void timingUpdated(pa_stream* stream, int success, void* self) {
        auto* sink = static_cast<Sink*>(self);
        if (sink->timingUpdate_) pa_operation_unref(std::exchange(sink->timingUpdate_, nullptr));
        sink->timingAsked_ = false;
        std::vector<std::function<void()>> done;
        const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream) : nullptr;
        if (timing) {
            const int64_t taken = timing->read_index / static_cast<int64_t>(bytesPerFrame);
            while (!sink->played_.empty() && sink->played_.front().first <= taken) {
                done.push_back(std::move(sink->played_.front().second));
                sink->played_.pop_front();
            }
        }
        // A short sound, or the end of one, that stays under the prebuffer after a dry spell.
        if (timing && !timing->playing && !sink->played_.empty() && !sink->triggered_ &&
            pa_rtclock_now() - sink->lastWrite_ >= quietBeforeTrigger) {
            sink->triggered_ = true;
            if (pa_operation* trigger = pa_stream_trigger(stream, nullptr, nullptr)) pa_operation_unref(trigger);
        }
        if (!sink->played_.empty()) {
            sink->timingAsked_ = true;
            startTimer(sink->api_, sink->timing_, timingPeriod);
        }
        for (auto& report : done) report();
    }

    // Called in libpulse's callbacks: the loop lets go of the server after the callback has returned.
    void fail(std::string reason) {
        if (!failure_) failure_ = std::move(reason);
    }

    void lose() {
        if (!lost_) {
            lost_ = true;
            logDiagnostic("sound: no sound output (" + *failure_ + "); trying again every second");
        }
        disconnect();
        if (wanted_) startTimer(api_, retry_, retryDelay);
    }

    static void retryDue(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        auto* sink = static_cast<Sink*>(self);
        if (sink->wanted_ && !sink->context_) sink->connect();
    }

    // Lets go of the stream and the server, and reports every buffer waiting as played (discarded).
    void disconnect() {
        failure_.reset();
        ready_ = false;
        timingAsked_ = false;
        stopTimer(api_, timing_);
        if (timingUpdate_) {
            pa_operation_cancel(timingUpdate_);
            pa_operation_unref(std::exchange(timingUpdate_, nullptr));
        }
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(std::exchange(stream_, nullptr));
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(std::exchange(context_, nullptr));
        }
        auto played = std::exchange(played_, {});
        auto waiting = std::exchange(waiting_, {});
        for (auto& [end, report] : played) report();
        for (auto& write : waiting) write.played();
    }

    Mailbox& mailbox_;
    pa_mainloop_api* api_;
    pa_time_event* retry_;
    pa_time_event* timing_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_operation* timingUpdate_ = nullptr;
    bool wanted_ = false;  // started and not stopped
    bool ready_ = false;  // the stream plays
    bool lost_ = false;  // a loss has been logged and no stream has been ready since
    bool timingAsked_ = false;  // the timing timer runs or its update is awaited
    std::optional<std::string> failure_;  // the server or stream failed; the loop lets go of them
    std::deque<Write> waiting_;  // written while connecting
    int64_t written_ = 0;  // frames written to the stream
    pa_usec_t lastWrite_ = 0;
    bool triggered_ = false;  // playing was asked for since the last write
    std::deque<std::pair<int64_t, std::function<void()>>> played_;  // reports by the stream's frame count
};

// Where no sink thread can start: no sound, every buffer reported played at once.
AudioOutput silentOutput() {
    AudioOutput output;
    output.start = [] { return false; };
    output.stop = [] {};
    output.write = [](const PcmBuffer&, const std::function<void()>& played) { played(); };
    return output;
}

}  // namespace

AudioOutput pulseAudioOutput() {
    auto mailbox = std::make_shared<Mailbox>();
    mailbox->loop = pa_mainloop_new();
    if (!mailbox->loop) return silentOutput();
    try {
        ThreadReaper::start([mailbox] {
            pthread_setname_np(pthread_self(), "kelpo.audio.out");  // 15 bytes at most
            Sink(*mailbox).run();
            pa_mainloop_free(mailbox->loop);
        });
    } catch (const std::system_error&) {
        pa_mainloop_free(mailbox->loop);
        return silentOutput();
    }
    auto handle = std::make_shared<Handle>(mailbox);
    AudioOutput output;
    output.start = [handle] {
        handle->mailbox->post(Start{});
        return true;
    };
    output.stop = [handle] { handle->mailbox->post(Stop{}); };
    output.write = [handle](PcmBuffer pcm, std::function<void()> played) {
        handle->mailbox->post(Write{std::move(pcm), std::move(played)});
    };
    return output;
}

namespace pulseAudioTesting {
void setSinkWaitHook(std::function<void()> hook) {
    std::lock_guard lock(hookLock());
    waitHook() = std::move(hook);
}
}  // namespace pulseAudioTesting

}  // namespace kelpo::viewer
