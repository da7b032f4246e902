#include "viewer/remote/QtAudioOutput.hpp"

#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>

#include <deque>

#include "core/platform/ThreadReaper.hpp"

namespace kelpo::viewer {
namespace {

constexpr int sampleRate = AudioMessage::sampleRate;
constexpr int channelCount = AudioMessage::channels;
constexpr int bytesPerFrame = channelCount * static_cast<int>(sizeof(float));

// Lives on the sink thread; every member is touched there only.
class SinkWorker : public QObject {
public:
    SinkWorker() {
        pump_.setInterval(5);
        QObject::connect(&pump_, &QTimer::timeout, this, [this] { feed(); });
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
        sink_ = new QAudioSink(device, format, this);
        sink_->setBufferSize(sampleRate / 4 * bytesPerFrame);  // 250 ms
        io_ = sink_->start();
        if (io_ == nullptr) {
            stop();
            return false;
        }
        pump_.start();
        return true;
    }

    void stop() {
        pump_.stop();
        if (sink_) {
            sink_->stop();
            delete sink_;
        }
        sink_ = nullptr;
        io_ = nullptr;
        pending_.clear();
        written_ = 0;
        auto waiting = std::move(played_);
        played_.clear();
        for (auto& [end, played] : waiting) played();
    }

    void write(const PcmBuffer& pcm, std::function<void()> played) {
        if (!io_) {
            played();
            return;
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
        int64_t done = sink_->processedUSecs() * sampleRate / 1'000'000;
        while (!played_.empty() && played_.front().first <= done) {
            auto played = std::move(played_.front().second);
            played_.pop_front();
            played();
        }
    }

    QAudioSink* sink_ = nullptr;
    QIODevice* io_ = nullptr;
    QByteArray pending_;
    int64_t written_ = 0;
    std::deque<std::pair<int64_t, std::function<void()>>> played_;
    QTimer pump_;
};

class SinkThread {
public:
    SinkThread() {
        thread_.setObjectName("kelpo.audio.sink");
        worker_ = new SinkWorker();
        worker_->moveToThread(&thread_);
        thread_.start();
    }
    ~SinkThread() {
        QMetaObject::invokeMethod(worker_, [worker = worker_] { delete worker; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    SinkWorker* worker() const { return worker_; }
    bool isCurrent() const { return QThread::currentThread() == &thread_; }

private:
    QThread thread_;
    SinkWorker* worker_;
};

// The sink thread is never ended from itself (its end waits for it): when its own work lets the last
// closure go (a played callback that held the last reference to the player), a thread of the thread
// reaper ends it, so the program's quit waits for it even once the main thread's event loop has ended.
void release(SinkThread* sink) {
    if (!sink->isCurrent()) {
        delete sink;
        return;
    }
    ThreadReaper::start([sink] { delete sink; });
}

}  // namespace

AudioOutput qtAudioOutput() {
    std::shared_ptr<SinkThread> sink(new SinkThread(), release);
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
