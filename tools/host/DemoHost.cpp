/*
 * Runs the demo host over two relay connections that share one identity: control_ handles pairing
 * by the invite link, host_ carries the sessions. A viewer accepted on the first is saved in
 * viewers_, and isAuthorized() looks there when it connects on the second. One DemoSession exists
 * at a time; it is created, fed and dropped by host_'s callbacks, while lock_ guards host_ and
 * session_ against the thread that starts and stops the host.
 */
#include "host/DemoHost.hpp"

#include <climits>
#include <stdexcept>

#include "core/platform/SecureFile.hpp"
#include "core/platform/Text.hpp"
#include "core/trust/ConnectionPIN.hpp"

namespace kelpo::demo {
namespace {

/// Characters (code points) of UTF-8 text.
size_t characters(const std::string& text) {
    size_t count = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so "é" (C3 A9) counts
    // as 1.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

}  // namespace

DemoHost::DemoHost(DemoHostSettings settings) : settings_(std::move(settings)), viewers_(settings_.data / viewersFileName) {}

std::unique_ptr<DemoHost> DemoHost::start(DemoHostSettings settings) {
    if (settings.pin) {
        // Normalized before the length check, so the length is measured on the same text the
        // verifier is made from.
        settings.pin = ConnectionPIN::normalized(*settings.pin);
        if (!isValidUTF8(*settings.pin) || characters(*settings.pin) < ConnectionPIN::minimumLength) {
            throw std::invalid_argument("the connection PIN needs at least " + std::to_string(ConnectionPIN::minimumLength) +
                                        " characters");
        }
    }
    // The callbacks below keep the raw pointer. It stays valid when the unique_ptr is returned, as
    // the object itself does not move, and the destructor ends both connections before the members
    // go.
    std::unique_ptr<DemoHost> host(new DemoHost(std::move(settings)));
    const auto& s = host->settings_;
    host->identity_ = DeviceIdentity::loadOrCreate(s.data);

    DemoSessionSetup& setup = host->sessionSetup_;
    if (s.pin) {
        setup.pin = PINVerifier::make(*s.pin, pinIterations);
        setup.lockout = std::make_shared<PINLockout>(
            s.data / lockoutFileName, [](ByteView bytes, const std::filesystem::path& url) { SecureFile::write(bytes, url); });
    }
    setup.folders = DemoFolders::prepare(s.data);
    setup.video = s.video;
    setup.say = s.say;

    test::InviteHost::Options control;
    control.name = s.name;
    control.pinSet = s.pin.has_value();
    control.identity = host->identity_;
    control.ownerAllows = true;
    control.onAccepted = [h = host.get()](const AuthorizedViewer& viewer) { h->accepted(viewer); };
    control.retryAfter = relayRetry;
    host->control_ = test::InviteHost::start(s.relay, control);

    test::LoopbackHost::Options data;
    data.identity = host->identity_;
    data.sessions = INT_MAX;
    data.handshakeTimeout = std::chrono::seconds(15);
    data.retryAfter = relayRetry;
    data.isAuthorized = [h = host.get()](ByteView key) { return h->isAuthorized(key); };
    data.onSecure = [h = host.get()](const test::LoopbackHost::Reply& reply) { h->sessionStarted(reply); };
    data.onMessage = [h = host.get()](const Frame& inner, const test::LoopbackHost::Reply&) {
        DemoSession* session = nullptr;
        {
            std::lock_guard lock(h->lock_);
            // Only the lookup is locked. handle() runs without the lock, so a long message does
            // not hold up the destructor, which needs it to take host_.
            session = h->session_.get();
        }
        // Sessions begin and end on this same thread, so the pointer stays good here.
        if (session) session->handle(inner);
    };
    data.onEnd = [h = host.get()] { h->sessionEnded(); };
    {
        // A session that starts at once waits in sessionStarted until host_ is set.
        std::lock_guard lock(host->lock_);
        host->host_ = test::LoopbackHost::start(s.relay, data);
    }
    host->link_ = host->control_->invite().url();
    return host;
}

DemoHost::~DemoHost() {
    std::unique_ptr<test::LoopbackHost> host;
    {
        std::lock_guard lock(lock_);
        // With host_ empty, a session that starts now gives up in sessionStarted(). The join has
        // to wait until the lock is released, because sessionEnded() takes the same lock on the
        // thread being joined and would otherwise deadlock.
        host = std::move(host_);
    }
    host.reset();  // ends the session on its own thread (sessionEnded) and joins it
    control_.reset();
}

bool DemoHost::isAuthorized(ByteView viewerKey) const {
    // Asks the store for every session, so a viewer saved by accepted() can connect without a
    // restart of the host.
    for (const auto& viewer : viewers_.load()) {
        if (viewer.agreementKey == Bytes(viewerKey.begin(), viewerKey.end())) return true;
    }
    settings_.say("session refused: this viewer is not paired");
    return false;
}

void DemoHost::accepted(const AuthorizedViewer& viewer) {
    try {
        viewers_.save(AuthorizedViewer::adding(viewer, viewers_.load()));
    } catch (const std::exception& e) {
        settings_.say("pairing: the viewer list was not saved: " + std::string(e.what()));
        // A viewer that was not saved would be refused by isAuthorized(), so the success line is
        // skipped.
        return;
    }
    settings_.say("pairing allowed for \"" + viewer.name + "\" (the demo host's owner allows every pairing by its link)");
}

void DemoHost::sessionStarted(const test::LoopbackHost::Reply& reply) {
    std::lock_guard lock(lock_);
    if (!host_) return;  // stopping
    const Bytes key = host_->viewerKey();
    std::string name = "viewer";
    for (const auto& viewer : viewers_.load()) {
        if (viewer.agreementKey == key) name = viewer.name;
    }
    DemoSessionSetup setup = sessionSetup_;
    // The pointer outlives the move of host_ in the destructor: the object lives on until its
    // thread, which also ends the session, has been joined.
    setup.backlog = [h = host_.get()] { return h->pendingBytes(); };
    session_ = std::make_unique<DemoSession>(std::move(setup), reply, key, name);
}

void DemoHost::sessionEnded() {
    std::unique_ptr<DemoSession> ending;
    {
        std::lock_guard lock(lock_);
        // Moved out under the lock but destroyed after it is released, so the session's teardown
        // never runs with lock_ held.
        ending = std::move(session_);
    }
}

}  // namespace kelpo::demo
