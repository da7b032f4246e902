/*
 * Delivers one grant over a relay connection and turns the outcome into a plain return or an
 * AccountError. `send` checks the keys, connects, and arms the watchdog and the stop callback; a
 * `Conversation` then does the handshake, sends the grant and reads sealed records until the host
 * answers. The watchdog and the stop callback act by closing the connection from another thread,
 * which the conversation sees as a failure.
 */
#include "core/account/HostGrant.hpp"

#include <stop_token>
#include <thread>

#include "core/account/AccountError.hpp"
#include "core/account/HostKeys.hpp"
#include "core/connection/ConnectionWatchdog.hpp"
#include "core/connection/E2E.hpp"
#include "core/connection/FramedConnection.hpp"
#include "core/connection/Identity.hpp"
#include "core/platform/Crypto.hpp"
#include "core/platform/NameText.hpp"
#include "core/platform/Text.hpp"
#include "core/trust/ConnectionPIN.hpp"

namespace kelpo::HostGrant {

namespace {

// A host's refusal reason as shown: without control and format characters, trimmed, and cut to whole
// characters, so a peer cannot fill the screen or break the line.
constexpr size_t reasonCharacters = 256;
// Bounds the bytes as well, since one character can take several: 256 characters of four bytes
// each are exactly 1024.
constexpr size_t reasonBytes = 1024;

// Cleaning comes before trimming, so spaces that stood behind a removed control character are
// trimmed too.
std::string shownReason(const std::string& reason) {
    return prefixCharacters(trimmingSpacesAndTabs(removingControlAndFormat(reason)), reasonCharacters, reasonBytes);
}

// One delivery's conversation on an open relay connection, run on the caller's thread.
class Conversation {
public:
    // Everything but the name is held by reference, so the arguments must outlive the
    // conversation.
    Conversation(FramedConnection& connection, const DeviceIdentity& identity, const KnownHost& host,
                 const PINPrompt& pin)
        : connection_(connection), identity_(identity), host_(host), name_(sanitizedName(host.name)), pin_(pin) {}

    // The relay's two messages must arrive in this order before the handshake starts. Returns only
    // when the host accepts; every other end is an exception.
    void run(const GrantMessage& grant) {
        connection_.expect(RelayMessage::authOK);
        connection_.expect(RelayMessage::sessionReady);
        channel_ = E2E::viewerHandshake(connection_, identity_, host_.hostAgreementKey);
        channel_->sealAndEnqueue(connection_, grant.encoded());
        // Lives across records because a frame may be split over several of them, and one record
        // may hold several frames.
        Deframer inner;
        for (;;) {
            Frame record = connection_.receive();
            // Records of another type are skipped, not treated as errors; the watchdog still
            // bounds the loop.
            if (record.type != E2E::sealed) continue;
            inner.push(channel_->open(record.payload));
            while (auto frame = inner.next()) {
                if (handle(*frame)) return;
            }
        }
    }

private:
    // True once the host has accepted the grant.
    bool handle(const Frame& frame) {
        switch (frame.type) {
        case GrantMessage::result: {
            auto result = GrantMessage::decodeResult(frame.payload);
            if (!result) throw AccountError::server(0, "bad answer");
            if (!result->ok) throw AccountError::server(0, name_ + ": " + shownReason(result->reason));
            return true;
        }
        // A first request has no earlier answer to complain about, so the prompt gets no problem
        // text.
        case ConnectionPIN::required:
            prompt(std::nullopt);
            return false;
        case ConnectionPIN::result: {
            auto result = ConnectionPIN::decodeResult(frame.payload);
            // An unreadable PIN result says nothing about attempts left, so the user is asked
            // again as if for the first time.
            if (!result) {
                prompt(std::nullopt);
                return false;
            }
            if (result->ok) return false;  // the grant's result follows
            // A lock ends the delivery without another prompt; only a wrong PIN without a lock
            // leads to a retry.
            if (result->lockSeconds != 0) throw AccountError::server(0, name_ + ": too many wrong PINs, try again later");
            prompt(wrongPINProblem(result->attemptsLeft));
            return false;
        }
        default:
            return false;
        }
    }

    // Blocks the reading loop while the user types, and the watchdog keeps counting meanwhile.
    void prompt(const std::optional<std::string>& problem) {
        auto typed = pin_(problem);
        if (!typed) throw AccountError::server(0, "PIN not entered");
        channel_->sealAndEnqueue(connection_, ConnectionPIN::encodeAnswer(*typed));
    }

    FramedConnection& connection_;
    const DeviceIdentity& identity_;
    const KnownHost& host_;
    std::string name_;
    const PINPrompt& pin_;
    // Empty until the handshake returns; `handle` and `prompt` run only after that.
    std::shared_ptr<SecureChannel> channel_;
};

}  // namespace

std::string wrongPINProblem(int attemptsLeft) {
    return "Wrong PIN \u2014 " + std::to_string(attemptsLeft) + " attempts left";
}

void send(const GrantMessage& grant, const KnownHost& host, const DeviceIdentity& identity, const PINPrompt& pin,
          const Options& options, std::stop_token stop) {
    const std::string name = sanitizedName(host.name);
    // Checked before any network use, so bad stored keys get their own text instead of "did not
    // answer".
    if (!hasValidHostKeys(host.hostFingerprint, host.hostAgreementKey)) {
        throw AccountError::server(0, "The keys stored for " + name +
                                          " are not valid: forget that computer and add it again.");
    }
    if (!crypto::isValidP256PublicKey(grant.signingKey) || !crypto::isValidP256PublicKey(grant.agreementKey)) {
        throw AccountError::server(0, "The requesting device's keys are not valid: the request was stopped.");
    }

    // Outside the try block, so what Relay::connect throws reaches the caller unchanged.
    auto connection = Relay::connect(host.relay, identity, RelayRole::viewer, host.hostFingerprint, options.relay, stop);
    std::jthread watchdog = closeAfter(connection, options.watchdog);
    // Declared after `connection`, so it is destroyed first; its destructor waits for a callback
    // running on another thread, which keeps the captured reference valid. If the stop has already
    // come, the callback runs right here.
    std::stop_callback closeOnStop(stop, [&connection] { connection->close(); });
    auto finish = [&] {
        // The stop request must precede the join, which would otherwise wait for the rest of the
        // time limit.
        watchdog.request_stop();
        watchdog.join();
        connection->close();
    };
    try {
        Conversation(*connection, identity, host, pin).run(grant);
    } catch (const AccountError&) {
        finish();
        throw;
    } catch (const std::exception&) {
        // A connection closed by the watchdog or by `stop` ends here as well, with the same text
        // as a silent host.
        finish();
        throw AccountError::server(0, name + " did not answer: is it online?");
    }
    finish();
}

}  // namespace kelpo::HostGrant
