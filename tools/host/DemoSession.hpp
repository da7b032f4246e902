#pragma once
// One viewer's session with the demo host, from the end of the handshake to the end of the link. It
// asks for the connection PIN first when the host has one; once the viewer is in, it reports the host
// unlocked, streams the moving picture as H.264 to a viewer that decodes it, plays a tone as Opus
// while the viewer wants sound, echoes clipboard text, follows the pointer, and serves the file
// channel (browse folder, received files, clipboard files).
//
// handle() runs on the host's session thread; the picture and the sound each run on a thread of the
// session, which the destructor stops and joins.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/connection/Protocol.hpp"
#include "core/files/FileTransfer.hpp"
#include "core/media/VideoEncoder.hpp"
#include "core/trust/PINLockout.hpp"
#include "core/trust/PINVerifier.hpp"
#include "host/DemoFolder.hpp"
#include "host/DemoPicture.hpp"
#include "support/LoopbackHost.hpp"

namespace kelpo::demo {

/// What every session of one host shares.
struct DemoSessionSetup {
    /// Set when the host asks for a connection PIN.
    std::optional<PINVerifier> pin;
    std::shared_ptr<PINLockout> lockout;
    DemoFolders folders;
    VideoEncoder::Options video;
    /// Bytes the session's connection holds queued.
    std::function<int64_t()> backlog;
    /// One line of output.
    std::function<void(const std::string&)> say;
};

class DemoSession {
public:
    /// Queued bytes past which a picture is skipped rather than sent late.
    static constexpr int64_t videoBacklogLimit = 1 << 20;

    /// Starts the session: the PIN prompt, or at once the stream.
    DemoSession(DemoSessionSetup setup, test::LoopbackHost::Reply reply, Bytes viewerKey, std::string viewerName);
    /// Stops the picture and the sound, and ends the file channel's transfers.
    ~DemoSession();
    DemoSession(const DemoSession&) = delete;
    DemoSession& operator=(const DemoSession&) = delete;

    /// One inner message from the viewer. The host's session thread only.
    void handle(const Frame& inner);

private:
    void send(ByteView frame) const;
    void checkPIN(ByteView payload);
    void admit();
    void startVideo();
    void streamVideo(std::stop_token stop);
    void streamAudio(std::stop_token stop);
    /// Waits until `due` or a stop; false when stopped.
    bool waitUntil(std::stop_token& stop, std::chrono::steady_clock::time_point due);

    const DemoSessionSetup setup_;
    const test::LoopbackHost::Reply reply_;
    const std::string lockoutKey_;
    const std::string viewerName_;

    // The host's session thread only.
    bool admitted_ = false;
    std::optional<uint8_t> capabilities_;
    std::shared_ptr<FileTransfer> files_;

    std::mutex lock_;
    std::condition_variable_any changed_;
    bool audioOn_ = false;                 // guarded by lock_
    std::optional<PointerMark> pointer_;   // guarded by lock_

    std::jthread video_;
    std::jthread audio_;
};

}  // namespace kelpo::demo
