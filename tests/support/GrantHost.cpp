/*
 * Acts as a host that takes grants from authorized viewers, with an optional PIN in front, on top
 * of LoopbackHost. A session passes through three callbacks: the key check remembers the viewer,
 * onSecure() asks for the PIN if one is set, and onMessage() judges PIN answers and grants. A
 * grant that comes before the right PIN is held and answered along with it. mutex_ guards the
 * session's state and the lists that tests query, and replies are sent after it is released.
 */
#include "support/GrantHost.hpp"

#include "core/platform/SecureFile.hpp"
#include "core/trust/ConnectionPIN.hpp"

namespace kelpo::test {

namespace {
constexpr int64_t pinIterations = 1000;
}  // namespace

GrantHost::GrantHost(const RelayEndpoint& relay, Options options) : relay_(relay), options_(std::move(options)) {
    if (options_.pin) verifier_ = PINVerifier::make(*options_.pin, pinIterations);
    lockout_ = std::make_unique<PINLockout>(folder_ / "pin-lockout.json",
                                            [](ByteView bytes, const std::filesystem::path& url) {
                                                SecureFile::write(bytes, url);
                                            });
}

std::unique_ptr<GrantHost> GrantHost::start(const RelayEndpoint& relay, Options options) {
    std::unique_ptr<GrantHost> host(new GrantHost(relay, std::move(options)));
    LoopbackHost::Options serving;
    serving.sessions = host->options_.sessions;
    serving.isAuthorized = [h = host.get()](ByteView key) {
        std::lock_guard lock(h->mutex_);
        for (const auto& viewer : h->viewers_) {
            if (viewer.agreementKey == Bytes(key.begin(), key.end())) {
                // Remembered because the later callbacks are not given the key. There is room for
                // one viewer, so a later accepted session replaces it.
                h->sessionViewer_ = viewer.agreementKey;
                return true;
            }
        }
        return false;
    };
    serving.onSecure = [h = host.get()](const LoopbackHost::Reply& reply) { h->onSecure(reply); };
    serving.onMessage = [h = host.get()](const Frame& inner, const LoopbackHost::Reply& reply) {
        h->onMessage(inner, reply);
    };
    host->host_ = LoopbackHost::start(relay, std::move(serving));
    return host;
}

// The loopback host goes first, because its callbacks reach this object's mutex and lists through
// a bare pointer.
GrantHost::~GrantHost() { host_.reset(); }

void GrantHost::authorize(const DeviceIdentity& viewer, const std::string& name) {
    std::lock_guard lock(mutex_);
    viewers_ = AuthorizedViewer::adding(AuthorizedViewer(name, viewer.agreementPublicKey(), viewer.fingerprint()), viewers_);
}

KnownHost GrantHost::knownHost() const {
    return KnownHost{options_.name, relay_, host_->identity().fingerprint(), host_->identity().agreementPublicKey(),
                     std::chrono::system_clock::now(), std::nullopt, std::nullopt};
}

AuthorizedViewer::List GrantHost::viewers() const {
    std::lock_guard lock(mutex_);
    return viewers_;
}

std::vector<GrantMessage> GrantHost::grants() const {
    std::lock_guard lock(mutex_);
    return grants_;
}

// Counts grants that could be decoded, including refused and unanswered ones; a held grant counts
// once the right PIN has released it.
bool GrantHost::waitForGrants(size_t count, Duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return grants_.size() >= count; });
}

std::vector<std::string> GrantHost::pinAnswers() const {
    std::lock_guard lock(mutex_);
    return pinAnswers_;
}

bool GrantHost::waitForSessionEnd(Duration timeout) { return host_->waitForEnd(timeout).has_value(); }

void GrantHost::onSecure(const LoopbackHost::Reply& reply) {
    Bytes prompt;
    {
        std::lock_guard lock(mutex_);
        // A grant held for an earlier session must not be answered in this one.
        heldGrant_.reset();
        pinOwed_ = verifier_.has_value();
        if (!pinOwed_) return;
        // Failures are counted under the viewer's agreement key, so reconnecting does not bring
        // new attempts. A viewer still locked out gets a failed result with the seconds left
        // instead of a prompt.
        std::string key = hex(sessionViewer_);
        if (int64_t locked = lockout_->lockRemaining(key)) {
            prompt = ConnectionPIN::encodeResult(false, 0, locked);
        } else {
            prompt = ConnectionPIN::encodeRequired(lockout_->attemptsLeft(key));
        }
    }
    reply(prompt);
}

void GrantHost::onMessage(const Frame& inner, const LoopbackHost::Reply& reply) {
    Bytes answer;
    {
        std::lock_guard lock(mutex_);
        if (inner.type == GrantMessage::grant) {
            if (pinOwed_) {
                // One grant is held; another sent before the right PIN replaces it.
                heldGrant_ = inner.payload;
                return;
            }
            answer = takeGrant(inner.payload);
        } else if (inner.type == ConnectionPIN::answer && pinOwed_) {
            std::string typed = ConnectionPIN::decodeAnswer(inner.payload);
            pinAnswers_.push_back(typed);
            changed_.notify_all();
            auto outcome = lockout_->check(hex(sessionViewer_), [&] { return verifier_->matches(typed); });
            switch (outcome.kind) {
            case PINLockout::Outcome::Kind::right:
                pinOwed_ = false;
                answer = ConnectionPIN::encodeResult(true, ConnectionPIN::maxAttempts, 0);
                // A held grant is answered in the same record as the verdict.
                if (heldGrant_) {
                    // If the host is silent, this result is empty and the verdict goes out alone.
                    Bytes result = takeGrant(*heldGrant_);
                    answer.insert(answer.end(), result.begin(), result.end());
                    heldGrant_.reset();
                }
                break;
            case PINLockout::Outcome::Kind::wrong:
                // pinOwed_ and the held grant stay as they are, so a right answer later in the
                // session still releases the grant.
                answer = ConnectionPIN::encodeResult(false, outcome.attemptsLeft, outcome.lockSeconds);
                break;
            case PINLockout::Outcome::Kind::locked:
                answer = ConnectionPIN::encodeResult(false, 0, outcome.lockSeconds);
                break;
            }
        }
    }
    // Empty for a silent host and for messages not handled above.
    if (!answer.empty()) reply(answer);
}

// Called with mutex_ held. The order of the checks decides what a test sees: an unreadable grant
// is refused without being recorded, while a readable one is recorded first, even if it is then
// left unanswered or refused.
Bytes GrantHost::takeGrant(const Bytes& payload) {
    auto grant = GrantMessage::decode(payload);
    if (!grant) return GrantMessage::encodeResult(false, "unreadable grant");
    grants_.push_back(*grant);
    changed_.notify_all();
    if (options_.silent) return {};
    if (options_.refusal) return GrantMessage::encodeResult(false, *options_.refusal);
    // The signing fingerprint of the viewer whose session this is goes along with the grant; it
    // stays empty if that viewer is no longer in the list.
    Bytes voucher;
    for (const auto& viewer : viewers_) {
        if (viewer.agreementKey == sessionViewer_) voucher = viewer.signingFingerprint;
    }
    viewers_ = AuthorizedViewer::granting(viewers_, *grant, voucher);
    return GrantMessage::encodeResult(true, "");
}

}  // namespace kelpo::test
