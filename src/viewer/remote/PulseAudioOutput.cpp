#include "viewer/remote/PulseAudioOutput.hpp"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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
constexpr pa_usec_t second = 1000 * millisecond;
// Connecting again while no server is there.
constexpr pa_usec_t retryDelay = second;
// The stream's buffer: 90 ms in all, about 25 ms of it in the sink (half of what is left after twice
// minreq); that is more than a 1024-frame period, so PipeWire runs its graph, and asks for more, every
// 21 ms rather than every 11. Playing starts, and after a dry spell starts again, once the prebuffer
// waits (60 ms asked; both servers hold it to what is left of the buffer less minreq, 45 ms), so a
// stream that runs dry pauses where it is instead of the server playing on past what comes later; that
// also covers the next buffer's 20 ms and some lateness, so a steady stream never runs dry.
constexpr pa_usec_t targetLength = 90 * millisecond;
constexpr pa_usec_t minimumRequest = 20 * millisecond;
constexpr pa_usec_t prebuffer = 60 * millisecond;
// The end of a sound is drained: a server that reads whole periods would leave the rest of the last one
// unread until more comes, and one that prebuffers would not start a sound shorter than the prebuffer.
// A drain starts once nothing has come for a while (more than the 20 ms between buffers and a little
// lateness) and the stream is about to run dry (30 ms left, before a server that reads whole periods
// plays the last full one) or has stopped playing (see drainIfEnding).
constexpr pa_usec_t quietBeforeDrain = 30 * millisecond;
constexpr pa_usec_t drainAhead = 30 * millisecond;
// While the read position is extrapolated, the server is asked again this often, for the drift between
// its clock and ours and for a change that no event announced.
constexpr pa_usec_t refreshPeriod = second;
// A buffer is reported up to this much before the sink takes it, at a wake-up the thread has anyway (a
// write, a request from the server), so that its timer (set for when the sink takes it) seldom has to
// wake the thread while the buffers flow: the player then counts at most one buffer less than waits in
// the stream.
constexpr pa_usec_t reportAhead = 20 * millisecond;

std::atomic<int64_t> timingQueries{0};

struct Start {};
struct Stop {};
struct Write {
    PcmBuffer pcm;
    std::function<void()> played;
};
using Command = std::variant<Start, Stop, Write>;

// What the closures share with the sink thread: commands in order, and the mainloop to wake for them.
// While the stream plays, a write does not wake the thread: the server's next request does (one for
// every 20 ms or period it plays), or the thread's quiet timer, which runs out 30 ms after its last
// write at the latest; so the thread wakes about as often as a client that writes on request.
struct Mailbox {
    std::mutex mutex;
    std::deque<Command> commands;
    bool ended = false;  // the last closure has gone
    bool wakeForWrites = true;  // set by the sink thread before it waits
    bool urgent = false;  // a command other than a write waits
    pa_mainloop* loop = nullptr;  // freed by the sink thread once ended

    void post(Command command) {
        std::lock_guard lock(mutex);
        const bool write = std::holds_alternative<Write>(command);
        commands.push_back(std::move(command));
        urgent = urgent || !write;
        if (!write || wakeForWrites) pa_mainloop_wakeup(loop);
    }
    // Under the lock: whether what waits needs the thread now.
    bool due() const { return ended || urgent || (!commands.empty() && wakeForWrites); }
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

int64_t framesIn(pa_usec_t duration) { return static_cast<int64_t>(duration) * sampleRate / static_cast<int64_t>(second); }
pa_usec_t durationOf(int64_t frames) { return static_cast<pa_usec_t>(frames * static_cast<int64_t>(second) / sampleRate); }

// The sink thread's state; every member is touched on that thread only.
class Sink {
public:
    explicit Sink(Mailbox& mailbox)
        : mailbox_(mailbox),
          api_(pa_mainloop_get_api(mailbox.loop)),
          retry_(api_->time_new(api_, nullptr, &Sink::retryDue, this)),
          report_(api_->time_new(api_, nullptr, &Sink::reportDue, this)),
          refresh_(api_->time_new(api_, nullptr, &Sink::refreshDue, this)),
          quiet_(api_->time_new(api_, nullptr, &Sink::quietDue, this)) {}
    ~Sink() {
        disconnect();
        for (pa_time_event* timer : {retry_, report_, refresh_, quiet_}) api_->time_free(timer);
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
                mailbox_.urgent = false;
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
                mailbox_.wakeForWrites = !serverWakes();
                if (mailbox_.due()) pa_mainloop_wakeup(mailbox_.loop);
            }
            // Blocks until a server event, a timer or a wake-up by a closure. Played reports run in the
            // dispatch and may post commands or end the output; the next round sees them.
            pa_mainloop_poll(mailbox_.loop);
            pa_mainloop_dispatch(mailbox_.loop);
        }
    }

private:
    // Whether the server will wake the thread within a period or two, or its quiet timer will: the
    // stream plays, with no drain or failure under way.
    bool serverWakes() const { return ready_ && position_.playing && !drain_ && !realigning_ && !failure_; }

    // Where the server was reading the stream, as its last timing answer says.
    struct Position {
        int64_t read = 0;  // frames taken into the sink
        pa_usec_t at = 0;  // pa_rtclock_now() time of that reading
        bool playing = false;
    };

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
            if (ready_ && !realigning_) {
                send(write);
            } else {
                waiting_.push_back(std::move(write));  // connecting, or just after a drain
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
        // The read position changes course on these; a timing answer tells where it is.
        pa_stream_set_started_callback(stream_, &Sink::courseChanged, this);
        pa_stream_set_underflow_callback(stream_, &Sink::courseChanged, this);
        pa_stream_set_suspended_callback(stream_, &Sink::courseChanged, this);
        pa_stream_set_moved_callback(stream_, &Sink::courseChanged, this);
        // Written at once whatever the server asks for; its requests are a wake-up to report at.
        pa_stream_set_write_callback(stream_, &Sink::requested, this);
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
        position_ = Position{0, pa_rtclock_now(), false};
        if (lost_) {
            lost_ = false;
            logDiagnostic("sound: playing again");
        }
        sendWaiting();
    }

    void sendWaiting() {
        auto waiting = std::exchange(waiting_, {});
        for (auto& write : waiting) send(write);
    }

    void send(Write& write) {
        const auto frames = static_cast<size_t>(write.pcm.frames());
        const size_t bytes = frames * bytesPerFrame;
        // Into libpulse's own block where it offers one (shared with the server where it can be).
        void* block = nullptr;
        size_t offered = bytes;
        std::vector<float> own;
        float* samples = nullptr;
        if (pa_stream_begin_write(stream_, &block, &offered) == 0 && block && offered >= bytes) {
            samples = static_cast<float*>(block);
        } else {
            if (block) pa_stream_cancel_write(stream_);
            own.resize(frames * AudioMessage::channels);
            samples = own.data();
        }
        for (size_t i = 0; i < frames; ++i) {
            samples[2 * i] = write.pcm.channels[0][i];
            samples[2 * i + 1] = write.pcm.channels[1][i];
        }
        // At the stream's own frame count, which a drain may have left behind the server's read position
        // (a server that reads whole periods pads the last one with silence); written at once, past what
        // the server asked for if need be: the player keeps at most 200 ms waiting, far below the
        // stream's maximum.
        if (pa_stream_write(stream_, samples, bytes, nullptr, written_ * static_cast<int64_t>(bytesPerFrame),
                            PA_SEEK_ABSOLUTE) < 0) {
            fail(pa_strerror(pa_context_errno(context_)));
            write.played();
            return;
        }
        written_ += static_cast<int64_t>(frames);
        lastWrite_ = pa_rtclock_now();
        played_.emplace_back(written_, std::move(write.played));
        startTimer(api_, quiet_, quietBeforeDrain);
        reportTaken();
    }

    // The frames the sink has taken: what the server last said, and while it plays, that much more as
    // time has passed since, short of the last frame written (a server may hold back the end of its
    // last period; only its own answer or a drain reports the last buffer).
    int64_t taken(pa_usec_t now) const {
        int64_t frames = position_.read;
        if (position_.playing && now > position_.at) {
            frames = std::max(frames, std::min(position_.read + framesIn(now - position_.at), written_ - 1));
        }
        return frames;
    }

    // Reports every buffer the sink has taken or takes within reportAhead, then sets the timers for what
    // waits.
    void reportTaken() {
        std::vector<std::function<void()>> done;
        int64_t frames = taken(pa_rtclock_now());
        if (position_.playing) frames = std::max(frames, std::min(frames + framesIn(reportAhead), written_ - 1));
        while (!played_.empty() && played_.front().first <= frames) {
            done.push_back(std::move(played_.front().second));
            played_.pop_front();
        }
        schedule();
        for (auto& report : done) report();
    }

    // While the read position is extrapolated and buffers wait: a timer for the next one's end, and one
    // for the next timing question. Otherwise none: the server's events or a drain move things on.
    void schedule() {
        const bool extrapolating = ready_ && position_.playing && !played_.empty();
        const int64_t end = played_.empty() ? 0 : played_.front().first;
        if (extrapolating && end < written_) {
            const pa_usec_t due = position_.at + durationOf(end - position_.read);
            const pa_usec_t now = pa_rtclock_now();
            startTimer(api_, report_, due > now ? due - now : 0);
        } else {
            stopTimer(api_, report_);
        }
        if (extrapolating && !refreshing_) {
            refreshing_ = true;
            startTimer(api_, refresh_, refreshPeriod);
        } else if (!extrapolating && refreshing_) {
            refreshing_ = false;
            stopTimer(api_, refresh_);
        }
    }

    static void reportDue(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        static_cast<Sink*>(self)->reportTaken();
    }

    static void refreshDue(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        auto* sink = static_cast<Sink*>(self);
        sink->refreshing_ = false;
        sink->askTiming();
    }

    static void requested(pa_stream*, size_t, void* self) { static_cast<Sink*>(self)->reportTaken(); }

    static void courseChanged(pa_stream*, void* self) { static_cast<Sink*>(self)->askTiming(); }

    // One question at a time; one asked while another is answered is asked again after it, since the
    // answer under way may tell of the stream before the event.
    void askTiming() {
        if (!ready_) return;
        if (timingUpdate_) {
            askAgain_ = true;
            return;
        }
        timingQueries.fetch_add(1, std::memory_order_relaxed);
        timingUpdate_ = pa_stream_update_timing_info(stream_, &Sink::timingUpdated, this);
        if (!timingUpdate_) fail(pa_strerror(pa_context_errno(context_)));
    }

    static void timingUpdated(pa_stream* stream, int success, void* self) {
        auto* sink = static_cast<Sink*>(self);
        if (sink->timingUpdate_) pa_operation_unref(std::exchange(sink->timingUpdate_, nullptr));
        const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream) : nullptr;
        if (timing && !timing->read_index_corrupt) {
            // The server's reading time is its wall clock; ours is monotonic.
            timeval now{};
            pa_gettimeofday(&now);
            const pa_usec_t age = pa_timeval_cmp(&timing->timestamp, &now) < 0 ? pa_timeval_diff(&now, &timing->timestamp) : 0;
            sink->position_ = Position{timing->read_index / static_cast<int64_t>(bytesPerFrame),
                                       pa_rtclock_now() - std::min(age, second), timing->playing != 0};
        }
        if (sink->realigning_) {
            // After a drain: the stream goes on where the server reads, and what waited is written.
            sink->realigning_ = false;
            sink->written_ = std::max(sink->written_, sink->position_.read);
            sink->sendWaiting();
        }
        sink->reportTaken();
        sink->drainIfEnding();
        if (std::exchange(sink->askAgain_, false)) sink->askTiming();
    }

    static void quietDue(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        static_cast<Sink*>(self)->drainIfEnding();
    }

    // Nothing has come for a while and the stream is about to run dry, or has stopped playing (below the
    // prebuffer, or short of a period's end that its server does not read until more comes): a drain
    // plays out what is there. Later would leave a period of silence before the end on a server that
    // reads whole periods; earlier would make a late buffer more likely to come during the drain. What
    // comes during a drain is written as usual (the drain then ends once that has played too).
    void drainIfEnding() {
        if (!ready_ || drain_ || played_.empty()) return;
        {
            // Writes that did not wake the thread come first; the loop takes them after this dispatch.
            std::lock_guard lock(mailbox_.mutex);
            if (!mailbox_.commands.empty()) return;
        }
        const pa_usec_t now = pa_rtclock_now();
        if (now - lastWrite_ < quietBeforeDrain) return;
        if (position_.playing) {
            const int64_t left = written_ - taken(now);
            if (left > framesIn(drainAhead)) {
                // No later than the quiet time either: a write that did not wake the thread waits for it.
                startTimer(api_, quiet_, std::min(durationOf(left - framesIn(drainAhead)), quietBeforeDrain));
                return;
            }
        }
        drain_ = pa_stream_drain(stream_, &Sink::drained, this);
        if (!drain_) {
            fail(pa_strerror(pa_context_errno(context_)));
            return;
        }
    }

    // The drain has played out what it found. A server that reads whole periods has padded the last one
    // with silence and now reads past what was written: until its timing answer says where, writes wait,
    // and the answer reports what has played. (One written in the moment between the padding and this
    // answer's request lands partly behind the read position: at most a period, and only as a sound
    // starts again just as the last one ended.)
    static void drained(pa_stream*, int, void* self) {
        auto* sink = static_cast<Sink*>(self);
        if (sink->drain_) pa_operation_unref(std::exchange(sink->drain_, nullptr));
        sink->realigning_ = true;
        sink->askTiming();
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
        realigning_ = false;
        askAgain_ = false;
        refreshing_ = false;
        for (pa_time_event* timer : {report_, refresh_, quiet_}) stopTimer(api_, timer);
        for (pa_operation** operation : {&timingUpdate_, &drain_}) {
            if (*operation) {
                pa_operation_cancel(*operation);
                pa_operation_unref(std::exchange(*operation, nullptr));
            }
        }
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_started_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
            pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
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
    pa_time_event* report_;   // the next buffer's end, as extrapolated
    pa_time_event* refresh_;  // the next timing question while extrapolating
    pa_time_event* quiet_;    // a while after the last write
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_operation* timingUpdate_ = nullptr;
    pa_operation* drain_ = nullptr;  // a drain under way
    bool wanted_ = false;  // started and not stopped
    bool ready_ = false;  // the stream plays
    bool lost_ = false;  // a loss has been logged and no stream has been ready since
    bool askAgain_ = false;  // a timing question waits for the one under way
    bool refreshing_ = false;  // the refresh timer runs
    bool realigning_ = false;  // a drain is done; the next timing answer says where the stream goes on
    std::optional<std::string> failure_;  // the server or stream failed; the loop lets go of them
    std::deque<Write> waiting_;  // written while connecting or realigning
    int64_t written_ = 0;  // the stream's frame count at the end of what was written
    pa_usec_t lastWrite_ = 0;
    Position position_;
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

int64_t timingQuestions() { return timingQueries.load(std::memory_order_relaxed); }
}  // namespace pulseAudioTesting

}  // namespace kelpo::viewer
