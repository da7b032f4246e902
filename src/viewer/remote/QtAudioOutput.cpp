#include "viewer/remote/QtAudioOutput.hpp"

#include <pthread.h>

#include <QAudioFormat>
#include <QAudioSink>
#include <QEventLoop>
#include <QMediaDevices>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/platform/ThreadReaper.hpp"

namespace kelpo::viewer {
namespace {

constexpr int sampleRate = AudioMessage::sampleRate;
constexpr int channelCount = AudioMessage::channels;
constexpr int bytesPerFrame = channelCount * static_cast<int>(sizeof(float));
// Silence put before a buffer that finds the sink nearly dry, so the buffers after it arrive ahead of
// the play position again (100 ms).
constexpr int64_t cushionFrames = sampleRate / 10;

// Created on the sink thread, and every member is touched there only.
class SinkWorker : public QObject {
public:
    SinkWorker() : pump_(new QTimer(this)) {
        pump_->setInterval(5);
        QObject::connect(pump_, &QTimer::timeout, this, [this] { feed(); });
    }
    ~SinkWorker() override { stop(); }

    bool start() {
        if (sink_) return true;
        QAudioFormat format;
        format.setSampleRate(sampleRate);
        format.setChannelCount(channelCount);
        format.setSampleFormat(QAudioFormat::Float);
        QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull() || !device.isFormatSupported(format)) return false;
        sink_ = std::make_unique<QAudioSink>(device, format);
        sink_->setBufferSize(sampleRate / 4 * bytesPerFrame);  // 250 ms
        io_ = sink_->start();
        if (io_ == nullptr) {
            stop();
            return false;
        }
        pump_->start();
        return true;
    }

    // Qt's PulseAudio sink runs this thread's pending events inside its destructor. So the worker lets
    // go of the sink and its waiting buffers before destroying it: a write, start, stop or the loop's
    // end delivered in there finds a stopped worker, and nothing of the worker is touched after.
    void stop() {
        pump_->stop();
        std::unique_ptr<QAudioSink> sink = std::move(sink_);
        io_ = nullptr;
        pending_.clear();
        written_ = 0;
        auto waiting = std::exchange(played_, {});
        if (sink) sink->stop();
        sink.reset();
        for (auto& [end, played] : waiting) played();
    }

    void write(const PcmBuffer& pcm, std::function<void()> played) {
        if (!io_) {
            played();
            return;
        }
        // A sink left with less than half a cushion to play runs dry before the next buffer comes, and
        // the server then plays on past its write position: what is written later lands behind the
        // play position and is never heard (after a stall at the start, for a whole session). Silence
        // first moves the buffers that follow ahead of it again.
        if (written_ - processedFrames() < cushionFrames / 2) {
            pending_.append(QByteArray(cushionFrames * bytesPerFrame, '\0'));
            written_ += cushionFrames;
        }
        auto frames = pcm.frames();
        qsizetype at = pending_.size();
        pending_.resize(at + frames * bytesPerFrame);
        auto* out = reinterpret_cast<float*>(pending_.data() + at);
        for (int64_t i = 0; i < frames; ++i) {
            out[2 * i] = pcm.channels[0][static_cast<size_t>(i)];
            out[2 * i + 1] = pcm.channels[1][static_cast<size_t>(i)];
        }
        written_ += frames;
        played_.emplace_back(written_, std::move(played));
        feed();
    }

private:
    void feed() {
        if (!io_) return;
        qsizetype room = std::min<qsizetype>(pending_.size(), sink_->bytesFree());
        if (room > 0) {
            qint64 taken = io_->write(pending_.constData(), room);
            if (taken > 0) pending_.remove(0, taken);
        }
        int64_t done = processedFrames();
        while (!played_.empty() && played_.front().first <= done) {
            auto played = std::move(played_.front().second);
            played_.pop_front();
            played();
        }
    }

    int64_t processedFrames() const { return sink_->processedUSecs() * sampleRate / 1'000'000; }

    QTimer* pump_;  // a child, so it lives on this thread too
    std::unique_ptr<QAudioSink> sink_;
    QIODevice* io_ = nullptr;
    QByteArray pending_;
    int64_t written_ = 0;
    std::deque<std::pair<int64_t, std::function<void()>>> played_;
};

// The sink thread: a thread of the thread reaper running an event loop, with the worker made on it.
// Its end only asks the loop to quit, from any thread (the sink thread itself included), and never
// starts a thread or waits; the reaper joins the thread once the loop and the worker have ended, so
// the quit's wait covers it from its start to its end.
class SinkThread {
public:
    /// Null when the thread cannot start.
    static std::shared_ptr<SinkThread> start() {
        struct Started {
            std::mutex mutex;
            std::condition_variable ready;
            SinkWorker* worker = nullptr;
            QEventLoop* loop = nullptr;
        };
        auto started = std::make_shared<Started>();
        try {
            ThreadReaper::start([started] {
                pthread_setname_np(pthread_self(), "kelpo.audio.out");  // 15 bytes at most
                QEventLoop loop;
                SinkWorker worker;
                {
                    std::lock_guard lock(started->mutex);
                    started->worker = &worker;
                    started->loop = &loop;
                    started->ready.notify_all();
                }
                loop.exec();
            });
        } catch (const std::system_error&) {
            return nullptr;
        }
        std::unique_lock lock(started->mutex);
        started->ready.wait(lock, [&] { return started->worker != nullptr; });
        return std::shared_ptr<SinkThread>(new SinkThread(started->worker, started->loop));
    }
    ~SinkThread() {
        QMetaObject::invokeMethod(worker_, [loop = loop_] { loop->quit(); }, Qt::QueuedConnection);
    }
    SinkThread(const SinkThread&) = delete;
    SinkThread& operator=(const SinkThread&) = delete;

    SinkWorker* worker() const { return worker_; }

private:
    SinkThread(SinkWorker* worker, QEventLoop* loop) : worker_(worker), loop_(loop) {}

    SinkWorker* worker_;
    QEventLoop* loop_;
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

AudioOutput qtAudioOutput() {
    std::shared_ptr<SinkThread> sink = SinkThread::start();
    if (!sink) return silentOutput();
    AudioOutput output;
    output.start = [sink] {
        bool started = false;
        QMetaObject::invokeMethod(sink->worker(), [&started, worker = sink->worker()] { started = worker->start(); },
                                  Qt::BlockingQueuedConnection);
        return started;
    };
    output.stop = [sink] {
        QMetaObject::invokeMethod(sink->worker(), [worker = sink->worker()] { worker->stop(); }, Qt::QueuedConnection);
    };
    output.write = [sink](PcmBuffer pcm, std::function<void()> played) {
        QMetaObject::invokeMethod(
            sink->worker(),
            [worker = sink->worker(), pcm = std::move(pcm), played = std::move(played)]() mutable {
                worker->write(pcm, std::move(played));
            },
            Qt::QueuedConnection);
    };
    return output;
}

}  // namespace kelpo::viewer
