/*
 * Logs a host in to the relay, announces its email-approval state and then decides incoming
 * requests on a thread of its own. start() reads the login answer itself and launches the thread
 * last, so from then on serve() is the one reader of the connection. Decisions pass from that
 * thread to the test through decisions_, guarded by mutex_ and signalled by changed_.
 */
#include "support/EmailHost.hpp"

#include "core/account/HostCard.hpp"
#include "support/InviteRelay.hpp"

namespace kelpo::test {

EmailHost::EmailHost(Options options)
    : options_(std::move(options)), identity_(DeviceIdentity::loadOrCreate(options_.folder)) {}

std::unique_ptr<EmailHost> EmailHost::start(const RelayEndpoint& relay, Options options) {
    std::unique_ptr<EmailHost> host(new EmailHost(std::move(options)));
    host->connection_ = Relay::connect(relay, *host->identity_, RelayRole::hostControl, {});
    host->connection_->expect(RelayMessage::authOK, std::chrono::seconds(5));
    auto now = std::chrono::system_clock::now();
    std::optional<uint32_t> secondsLeft;
    if (host->options_.window) secondsLeft = host->options_.window->secondsLeft(now);
    host->connection_->send(RelayMessage::emailApproval, HostCard::statePayload(secondsLeft, *host->identity_));
    host->thread_ = std::thread([h = host.get()] { h->serve(); });
    return host;
}

EmailHost::~EmailHost() {
    // serve() leaves its loop by an exception alone, so closing comes first: it makes the waiting
    // receive() throw, and joining before it would hang. The checks cover a start() that threw
    // before there was a connection or a thread.
    if (connection_) connection_->close();
    if (thread_.joinable()) thread_.join();
}

std::vector<EmailApprovalDecision> EmailHost::decisions() const {
    std::lock_guard lock(mutex_);
    return decisions_;
}

bool EmailHost::waitForDecisions(size_t count, Duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return decisions_.size() >= count; });
}

void EmailHost::serve() {
    try {
        for (;;) {
            Frame frame = connection_->receive();
            if (frame.type == RelayMessage::emailApprovalRequest) handleRequest(frame.payload);
        }
    } catch (const std::exception&) {
    }
}

void EmailHost::handleRequest(const Bytes& payload) {
    EmailApprovalRequest request;
    try {
        request = EmailApprovalRequest::decode(payload);
    } catch (const ProtocolError&) {
        return;
    }
    auto now = std::chrono::system_clock::now();
    bool allowed = options_.window && options_.window->isOpen(now);
    auto decision = EmailApprovalDecision::admit(request, *identity_, options_.siteKey, allowed, options_.pinSet, now,
                                                 usedApprovals(), viewers());
    // The reply is the request id, a status byte and, after a refusal, the reason's text. It is
    // built here because the decision is moved away below.
    Bytes reply = request.id;
    reply.push_back(decision.accepted() ? 1 : 0);
    if (!decision.accepted()) {
        Bytes reason = bytesOf(decision.text);
        reply.insert(reply.end(), reason.begin(), reason.end());
    }
    {
        // Recorded before the reply is sent, so a test that has seen the verdict also finds the
        // decision.
        std::lock_guard lock(mutex_);
        decisions_.push_back(std::move(decision));
    }
    changed_.notify_all();
    connection_->send(InviteRelay::inviteReply, reply);
}

}  // namespace kelpo::test
