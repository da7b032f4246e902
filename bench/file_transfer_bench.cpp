// A 512 MiB file sent with FileTransfer through a loopback viewer session (relay double, sealed
// records, back-pressure on the connection's queue, receipt from the host's own FileTransfer), beside a
// raw TLS 1.3 loopback stream of the same bytes in the same run. Reports MiB/s of each and the growth
// of the resident size during the transfer. BM_FileThroughSealedRelay runs the same transfer on a bare
// sealed relay connection with the back-pressure pause as its argument.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "core/connection/E2E.hpp"
#include "core/platform/Crypto.hpp"
#include "core/files/FileTransfer.hpp"
#include "core/session/ViewerSession.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/LoopbackServer.hpp"
#include "support/RawTlsStream.hpp"
#include "support/ManualExecutor.hpp"
#include "support/TempFolder.hpp"

namespace {

using namespace kelpo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t fileSize = 512ull * 1024 * 1024;

int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

/// Samples the resident size every 5 ms and keeps the largest value.
class ResidentPeak {
public:
    ResidentPeak() : start_(residentBytes()), peak_(start_), thread_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), residentBytes());
            std::this_thread::sleep_for(5ms);
        }
    }) {}
    double growthMiB() {
        thread_.request_stop();
        thread_.join();
        return static_cast<double>(std::max(peak_.load(), residentBytes()) - start_) / (1024.0 * 1024.0);
    }

private:
    int64_t start_;
    std::atomic<int64_t> peak_;
    std::jthread thread_;
};

const fs::path& sourceFile() {
    static test::TempFolder folder;
    static fs::path path = [] {
        fs::path file = folder / "payload.bin";
        std::ofstream out(file, std::ios::binary);
        Bytes block = randomBytes(1024 * 1024);
        for (size_t i = 0; i < fileSize / block.size(); ++i) {
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        }
        return file;
    }();
    return path;
}

/// A viewer-side FileTransfer on a sealed relay connection to a host double whose own FileTransfer
/// receives into a temporary folder.
struct SealedLink {
    test::TempFolder inbox;
    std::unique_ptr<test::LoopbackRelay> relay = test::LoopbackRelay::start();
    std::unique_ptr<test::LoopbackHost> host;
    std::shared_ptr<const DeviceIdentity> viewer = test::makeIdentity();
    std::shared_ptr<FramedConnection> connection;
    std::shared_ptr<SecureChannel> channel;
    std::shared_ptr<FileTransfer> hostFiles, viewerFiles;
    std::mutex mutex;
    std::condition_variable changed;
    test::LoopbackHost::Reply reply;
    int delivered = 0;
    std::jthread reader;

    explicit SealedLink(std::chrono::milliseconds pause) {
        FileTransfer::Setup hostSetup;
        hostSetup.inbox = inbox.path();
        hostSetup.acceptsUploads = true;
        hostSetup.send = [this](Bytes frame) {
            std::lock_guard guard(mutex);
            if (reply) reply(frame);
        };
        hostFiles = std::make_shared<FileTransfer>(std::move(hostSetup));
        test::LoopbackHost::Options options;
        options.onMessage = [this](const Frame& frame, const test::LoopbackHost::Reply& r) {
            {
                std::lock_guard guard(mutex);
                if (!reply) reply = r;
            }
            hostFiles->handle(frame.type, frame.payload);
        };
        host = test::LoopbackHost::start(relay->endpoint(), options);
        connection = Relay::connect(relay->endpoint(), *viewer, RelayRole::viewer, host->identity().fingerprint());
        connection->expect(RelayMessage::authOK, 5s);
        connection->expect(RelayMessage::sessionReady, 5s);
        channel = E2E::viewerHandshake(*connection, *viewer, host->identity().agreementPublicKey());

        FileTransfer::Setup setup;
        setup.inbox = inbox.path();
        setup.send = [this](Bytes frame) { channel->sealAndEnqueue(*connection, frame); };
        setup.backlog = [this] { return connection->pendingBytes(); };
        setup.backPressurePause = pause;
        setup.callbacks.onDelivered = [this](const std::string&) {
            {
                std::lock_guard guard(mutex);
                ++delivered;
            }
            changed.notify_all();
        };
        viewerFiles = std::make_shared<FileTransfer>(std::move(setup));
        reader = std::jthread([this] {
            Deframer inner;
            try {
                for (;;) {
                    while (auto frame = inner.next()) viewerFiles->handle(frame->type, frame->payload);
                    inner.push(channel->open(connection->expect(E2E::sealed, 60s)));
                }
            } catch (const std::exception&) {
                // The connection was closed.
            }
        });
    }

    ~SealedLink() {
        connection->close();
        reader.join();
        host.reset();
    }

    void sendAndWait() {
        int before = 0;
        {
            std::lock_guard guard(mutex);
            before = delivered;
        }
        viewerFiles->send(sourceFile());
        std::unique_lock guard(mutex);
        if (!changed.wait_for(guard, 120s, [&] { return delivered > before; })) throw std::runtime_error("no receipt");
    }
};

/// A viewer session (relay login, handshake, sealed records through its send worker) to a host double
/// whose own FileTransfer receives into a temporary folder.
struct SessionLink {
    test::TempFolder hostInbox, viewerFolder;
    std::unique_ptr<test::LoopbackRelay> relay = test::LoopbackRelay::start();
    std::unique_ptr<test::LoopbackHost> host;
    std::shared_ptr<FileTransfer> hostFiles;
    test::ManualExecutor main;
    std::shared_ptr<ViewerSession> session;
    int delivered = 0;

    SessionLink() {
        FileTransfer::Setup hostSetup;
        hostSetup.inbox = hostInbox.path();
        hostSetup.acceptsUploads = true;
        hostSetup.send = [this](Bytes frame) { host->send(frame); };
        hostFiles = std::make_shared<FileTransfer>(std::move(hostSetup));
        test::LoopbackHost::Options options;
        options.onMessage = [files = hostFiles](const Frame& inner, const test::LoopbackHost::Reply&) {
            files->handle(inner.type, inner.payload);
        };
        host = test::LoopbackHost::start(relay->endpoint(), options);
        KnownHost known;
        known.name = "bench";
        known.relay = relay->endpoint();
        known.hostFingerprint = host->identity().fingerprint();
        known.hostAgreementKey = host->identity().agreementPublicKey();
        ViewerSessionOptions sessionOptions;
        sessionOptions.probeDirectPath = false;
        session = ViewerSession::create(known, test::makeIdentity(), viewerFolder / "Downloads",
                                        viewerFolder / "Clipboard", main.executor(),
                                        [this](const ViewerSession::Event& e) {
                                            if (std::holds_alternative<SessionEvent::FileDelivered>(e)) ++delivered;
                                        },
                                        sessionOptions);
        session->start();
        if (!main.pumpUntil([&] { return session->files() != nullptr; }, std::chrono::seconds(10))) {
            throw std::runtime_error("no session");
        }
    }

    ~SessionLink() {
        session->stop();
        host.reset();
    }

    void sendAndWait() {
        int before = delivered;
        auto files = session->files();
        auto sending = std::async(std::launch::async, [&] { files->send(sourceFile()); });
        if (!main.pumpUntil([&] { return delivered > before; }, std::chrono::seconds(300))) {
            throw std::runtime_error("no receipt");
        }
        sending.get();
    }
};

// Sends the file once per iteration over `link`, emptying `inbox` between runs, and reports the peak
// growth of the resident size.
template <class Link>
void measureTransfers(benchmark::State& state, Link& link, const fs::path& inbox) {
    double growth = 0;
    for (auto _ : state) {
        ResidentPeak peak;
        link.sendAndWait();
        growth = std::max(growth, peak.growthMiB());
        state.PauseTiming();
        for (const auto& item : fs::directory_iterator(inbox)) fs::remove(item.path());
        state.ResumeTiming();
    }
    state.counters["rss_growth_MiB"] = growth;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
}

void BM_FileThroughSession(benchmark::State& state) {
    sourceFile();
    SessionLink link;
    measureTransfers(state, link, link.hostInbox.path());
}
BENCHMARK(BM_FileThroughSession)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FileThroughSealedRelay(benchmark::State& state) {
    sourceFile();
    SealedLink link{std::chrono::milliseconds(state.range(0))};
    measureTransfers(state, link, link.inbox.path());
}
// The argument is the back-pressure pause in milliseconds: 15 is the default, 1 shows what a
// prompter wake-up gains.
BENCHMARK(BM_FileThroughSealedRelay)->Arg(15)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same number of bytes over one TLS 1.3 loopback stream, in 4 MiB batches each acknowledged.
void BM_RawTls13Stream512MiB(benchmark::State& state) {
    const size_t batch = 4 * 1024 * 1024;
    test::RawTlsStream stream(batch);
    const Bytes bytes = randomBytes(batch);
    for (auto _ : state) {
        for (size_t sent = 0; sent < fileSize; sent += batch) stream.sendBatch(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
}
BENCHMARK(BM_RawTls13Stream512MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
