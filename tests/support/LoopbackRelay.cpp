#include "support/LoopbackRelay.hpp"

#include <algorithm>

#include "core/platform/Crypto.hpp"

namespace kelpo::test {

Bytes RelayLogin::fingerprint() const { return crypto::sha256(signingKey); }

std::unique_ptr<LoopbackRelay> LoopbackRelay::start(Options options) {
    std::unique_ptr<LoopbackRelay> relay(new LoopbackRelay(std::move(options)));
    // The threads start after the constructor has returned, so they find the TLS context, greeting
    // and handlers in place.
    relay->reaper_ = std::thread([r = relay.get()] { r->reapLoop(); });
    relay->acceptThread_ = std::thread([r = relay.get()] { r->acceptLoop(); });
    return relay;
}

LoopbackRelay::LoopbackRelay(Options options)
    : options_(std::move(options)),
      certificate_(options_.certificate ? *options_.certificate : TestCertificate::generate()),
      listener_(net::Listener::listen("127.0.0.1", options_.port)) {
    net::TlsServerOptions tls;
    tls.certificatePEM = certificate_.certificatePEM;
    tls.privateKeyPEM = certificate_.privateKeyPEM;
    tls.maxVersion = options_.maxTlsVersion;
    tls.protocols = {"kp1"};
    tls_ = std::make_unique<net::TlsServerContext>(tls);
    greeting_ = challengeWith({});
    handlers_[static_cast<uint8_t>(RelayRole::hostData)] = hostWaits();
    handlers_[static_cast<uint8_t>(RelayRole::viewer)] = bridge();
}

LoopbackRelay::~LoopbackRelay() {
    std::vector<std::shared_ptr<FramedConnection>> open;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& weak : connections_) {
            // Strong references are gathered under the lock but closed after it is released,
            // because threads on their way out of serve() or a handler need mutex_ too.
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
    }
    changed_.notify_all();
    stop_.notify();
    for (auto& connection : open) connection->close();
    open.clear();
    if (acceptThread_.joinable()) acceptThread_.join();
    if (reaper_.joinable()) reaper_.join();
    // No thread is added once the accept loop has ended, and none is taken once the reaper has.
    for (auto& [number, thread] : threads_) thread.join();
}

uint16_t LoopbackRelay::port() const { return listener_->port(); }

RelayEndpoint LoopbackRelay::endpoint() const { return RelayEndpoint("127.0.0.1", port(), pin()); }

void LoopbackRelay::setGreeting(Greeting greeting) {
    std::lock_guard lock(mutex_);
    greeting_ = std::move(greeting);
}

void LoopbackRelay::onRole(RelayRole role, RoleHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[static_cast<uint8_t>(role)] = std::move(handler);
}

std::vector<RelayLogin> LoopbackRelay::logins() const {
    std::lock_guard lock(mutex_);
    return logins_;
}

bool LoopbackRelay::waitForLogins(size_t count, Duration timeout) const {
    std::unique_lock lock(mutex_);
    // Counts with loginCount_ and not logins_.size(), so the wait also works when keepLogins is
    // off.
    return changed_.wait_for(lock, timeout, [&] { return loginCount_ >= count; });
}

bool LoopbackRelay::waitForThreadsAtMost(size_t count, Duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return threads_.size() <= count; });
}

size_t LoopbackRelay::waitingHostCount() const {
    std::lock_guard lock(mutex_);
    return waitingHosts_.size();
}

void LoopbackRelay::acceptLoop() {
    for (;;) {
        std::unique_ptr<net::Stream> tcp;
        try {
            tcp = listener_->accept(stop_);
        } catch (const net::NetworkError&) {
            continue;
        }
        if (!tcp) return;
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // mutex_ stays held until the thread is in the map, so a client that leaves at once cannot
        // get its number into finished_ before reapLoop() can find it in threads_.
        const uint64_t number = nextThread_++;
        threads_.emplace(number, std::thread([this, number, s = std::move(tcp)]() mutable {
                             serve(std::move(s));
                             {
                                 std::lock_guard ended(mutex_);
                                 finished_.push_back(number);
                             }
                             changed_.notify_all();
                         }));
    }
}

void LoopbackRelay::reapLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !finished_.empty() || stopping_; });
        if (stopping_) return;  // the destructor joins the rest
        // Finished threads are taken out of the map under the lock but joined without it, so new
        // clients and the waits on changed_ are not held up.
        std::vector<std::thread> ended;
        for (uint64_t number : finished_) {
            auto found = threads_.find(number);
            ended.push_back(std::move(found->second));
            threads_.erase(found);
        }
        finished_.clear();
        lock.unlock();
        changed_.notify_all();
        for (auto& thread : ended) thread.join();
        lock.lock();
    }
}

void LoopbackRelay::serve(std::unique_ptr<net::Stream> tcp) {
    std::shared_ptr<FramedConnection> connection;
    try {
        connection = FramedConnection::adopt(tls_->accept(std::move(tcp), net::Clock::now() + options_.waitLimit, stop_));
    } catch (const std::exception&) {
        return;  // TLS refused (old version, wrong pin on the client side) or relay stopping
    }
    Greeting greeting;
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock that lists the connection: either the destructor finds it in
        // connections_ and closes it, or this thread sees stopping_ and leaves. Otherwise a
        // blocked receive() could keep the destructor's join waiting.
        if (stopping_) return;
        // Entries are weak, so the list does not keep a departed client's connection alive; dead
        // entries are swept as each new client arrives.
        std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
        connections_.push_back(connection);
        greeting = greeting_;
    }
    try {
        // When no challenge is returned, no login is read or counted, and control goes straight to
        // the silent loop below.
        auto challenge = greeting(*connection);
        if (challenge) {
            RelayClient client{connection, {}};
            Bytes payload = connection->expect(RelayMessage::auth, options_.waitLimit);
            RelayLogin& login = client.login;
            login.challenge = *challenge;
            login.payload = payload;
            // The payload is role (1 byte), key (65), signature length (2), signature, then extra
            // data to the end. With a 70-byte signature and 32 bytes of extra data that is 1 + 65
            // + 2 + 70 + 32 = 170 bytes.
            ByteReader reader(payload);
            login.role = reader.u8();
            login.signingKey = reader.take(65);
            login.signature = reader.take(reader.u16());
            login.extra = reader.rest();
            // A role byte that relayRole() does not map counts as a bad signature, and testing
            // role first keeps *role from being read when empty. The signature must cover this
            // connection's own challenge, so a login signed for another one fails.
            auto role = relayRole(login.role);
            login.signatureValid =
                role && crypto::ecdsaP256Verify(login.signingKey, login.signature,
                                                Relay::loginSignedData(login.challenge, *role, login.extra));
            RoleHandler handler;
            {
                std::lock_guard lock(mutex_);
                // Recorded before the client gets an answer, so a test whose client has seen 102
                // or 103 finds the login counted already, even a failed one. The handler is copied
                // out so that it runs unlocked and onRole() can replace the stored one meanwhile.
                ++loginCount_;
                if (options_.keepLogins) logins_.push_back(login);
                auto found = handlers_.find(login.role);
                if (found != handlers_.end()) handler = found->second;
            }
            changed_.notify_all();
            // A failed login gets 103 and no handler; a valid one whose role has no handler gets
            // no answer. Either way the connection stays open.
            if (!login.signatureValid) {
                connection->send(frameMessage(RelayMessage::error, bytesOf("authentication failed")));
            } else if (handler) {
                handler(*this, client);
            }
        }
        // Stay open and silent until the client leaves or the relay stops.
        for (;;) connection->receive();
    } catch (const std::exception&) {
    }
    connection->close();
}

void LoopbackRelay::pump(FramedConnection& from, const std::function<std::shared_ptr<FramedConnection>()>& to) {
    // Frames are queued without waiting while little is queued; past that, an awaited send (which
    // returns once it and everything before it is written) holds the pump back.
    constexpr int64_t queueLimit = 1 << 20;
    std::shared_ptr<FramedConnection> destination;
    try {
        for (;;) {
            Frame frame = from.receive();
            if (frame.type < 50 || frame.type > 53) continue;
            if (!destination) destination = to();
            if (!destination) continue;
            if (destination->pendingBytes() < queueLimit) {
                destination->enqueue(frame.type, frame.payload);
            } else {
                destination->send(frame.type, frame.payload);
            }
        }
    } catch (const std::exception&) {
    }
    from.close();
    if (!destination) destination = to();
    if (!destination) return;
    // What the ended side sent last (a closing viewer's key releases, say) still reaches the other.
    destination->waitForPendingAtMost(0, std::chrono::seconds(1));
    destination->close();
}

LoopbackRelay::Greeting LoopbackRelay::challengeWith(Bytes challenge) {
    return [challenge](FramedConnection& connection) -> std::optional<Bytes> {
        // Chosen inside the lambda, so each connection gets its own random challenge; a non-empty
        // argument is sent to all of them alike.
        Bytes value = challenge.empty() ? randomBytes(32) : challenge;
        connection.send(frameMessage(RelayMessage::challenge, value));
        return value;
    };
}

LoopbackRelay::Greeting LoopbackRelay::sendInstead(uint8_t type, Bytes payload) {
    return [type, payload](FramedConnection& connection) -> std::optional<Bytes> {
        connection.send(frameMessage(type, payload));
        return std::nullopt;
    };
}

LoopbackRelay::Greeting LoopbackRelay::silence() {
    return [](FramedConnection&) -> std::optional<Bytes> { return std::nullopt; };
}

LoopbackRelay::Greeting LoopbackRelay::hangUp() {
    return [](FramedConnection& connection) -> std::optional<Bytes> {
        connection.close();
        return std::nullopt;
    };
}

LoopbackRelay::RoleHandler LoopbackRelay::reply(std::vector<Frame> frames) {
    return [frames](LoopbackRelay&, RelayClient& client) {
        for (const auto& frame : frames) client.connection->send(frameMessage(frame.type, frame.payload));
    };
}

LoopbackRelay::RoleHandler LoopbackRelay::reject(std::string text) {
    return [text](LoopbackRelay&, RelayClient& client) {
        client.connection->send(frameMessage(RelayMessage::error, bytesOf(text)));
    };
}

LoopbackRelay::RoleHandler LoopbackRelay::close() {
    return [](LoopbackRelay&, RelayClient& client) { client.connection->close(); };
}

LoopbackRelay::RoleHandler LoopbackRelay::quiet() {
    return [](LoopbackRelay&, RelayClient&) {};
}

LoopbackRelay::RoleHandler LoopbackRelay::hostWaits() {
    return [](LoopbackRelay& relay, RelayClient& client) {
        client.connection->send(frameMessage(RelayMessage::authOK, {}));
        // Listed only after 102 has been sent, so bridge() cannot put 115 on this connection ahead
        // of it.
        auto waiting = std::make_shared<WaitingHost>(WaitingHost{client.login.fingerprint(), client.connection, nullptr});
        {
            std::lock_guard lock(relay.mutex_);
            relay.waitingHosts_.push_back(waiting);
        }
        relay.changed_.notify_all();
        // The host's connection is read from the start, so a host that leaves before any viewer comes
        // leaves the table at once instead of taking the next viewer of its fingerprint into a closed link.
        pump(*client.connection, [&relay, waiting] {
            // bridge() writes viewer under mutex_ from another thread. The entry is shared, so it
            // stays valid here after bridge() has taken it out of the table.
            std::lock_guard lock(relay.mutex_);
            return waiting->viewer;
        });
        std::lock_guard lock(relay.mutex_);
        // Removes a host that left unmatched; for a matched one bridge() has done so already and
        // this finds nothing.
        std::erase(relay.waitingHosts_, waiting);
    };
}

LoopbackRelay::RoleHandler LoopbackRelay::bridge() {
    return [](LoopbackRelay& relay, RelayClient& client) {
        client.connection->send(frameMessage(RelayMessage::authOK, {}));
        // At most the first 32 bytes name the host, the length of a SHA-256 fingerprint: 40 bytes
        // of extra data are cut to 32, while 10 are taken whole and match no host.
        Bytes wanted(client.login.extra.begin(),
                     client.login.extra.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(32, client.login.extra.size())));
        std::shared_ptr<WaitingHost> host;
        {
            std::unique_lock lock(relay.mutex_);
            // The predicate claims the host as well as finding it, all under one lock, so two
            // viewers cannot get the same entry. Of several with the same fingerprint the one
            // listed first is taken. A closed one is skipped, as it stays listed until its own
            // pump has ended.
            relay.changed_.wait_for(lock, relay.options_.waitLimit, [&] {
                auto found = std::find_if(relay.waitingHosts_.begin(), relay.waitingHosts_.end(), [&](const auto& h) {
                    return h->fingerprint == wanted && !h->connection->isClosed();
                });
                if (found != relay.waitingHosts_.end()) {
                    host = *found;
                    host->viewer = client.connection;  // before 115, so the host's first frame finds it
                    relay.waitingHosts_.erase(found);
                }
                return host != nullptr || relay.stopping_;
            });
        }
        if (!host) return;
        auto hostConnection = host->connection;
        // The viewer is told first, so a host that starts on 115 cannot have a frame forwarded
        // ahead of the viewer's own 115.
        client.connection->send(frameMessage(RelayMessage::sessionReady, {}));
        hostConnection->send(frameMessage(RelayMessage::sessionReady, {}));
        pump(*client.connection, [hostConnection] { return hostConnection; });
    };
}

}  // namespace kelpo::test
