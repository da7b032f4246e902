/*
 * Creates invitations, decides whether they are still open and finds the one a code belongs to.
 * Only a hash derived from the code is kept in the record; make hands the code back to the caller,
 * and matching hashes a presented code the same way to compare. Both matching and relayPayload
 * rely on isOpen, so expired entries may stay in a list without effect.
 */
#include "core/trust/Invitation.hpp"

#include <cmath>

#include "core/connection/PairingProof.hpp"
#include "core/connection/Protocol.hpp"
#include "core/platform/Crypto.hpp"

namespace kelpo {

namespace {
/// Seconds from a to b, in floating point (safe for dates far apart).
double secondsBetween(TimePoint a, TimePoint b) {
    // Each date becomes a double before the subtraction, since a difference in integer ticks could
    // overflow.
    return std::chrono::duration<double>(b.time_since_epoch()).count() -
           std::chrono::duration<double>(a.time_since_epoch()).count();
}
}  // namespace

std::pair<Invitation, Bytes> Invitation::make(TimePoint now, Bytes code) {
    Invitation invitation;
    // isoDate writes whole seconds, so an unrounded date would not compare equal after being
    // stored and read back.
    invitation.created = std::chrono::floor<std::chrono::seconds>(now);
    invitation.id = hex(randomBytes(4));
    invitation.tokenHash = tokenHashFor(code);
    invitation.expires = invitation.created + std::chrono::seconds(static_cast<int64_t>(lifetime));
    return {std::move(invitation), std::move(code)};
}

Bytes Invitation::tokenHashFor(ByteView code) { return crypto::sha256(PairingProof::relayToken(code)); }

bool Invitation::isOpen(TimePoint now) const {
    // The last test bounds the expiry itself: a stored record that expires two days after its
    // creation counts as closed during the first day.
    return now >= created && now < expires && secondsBetween(now, expires) <= lifetime;
}

uint32_t Invitation::secondsLeft(TimePoint now) const {
    double left = secondsBetween(now, expires);
    // Both limits are handled before the cast, because converting a double outside the range of
    // uint32_t is undefined.
    if (left >= lifetime) return static_cast<uint32_t>(lifetime);
    if (left < 0) return 0;
    return static_cast<uint32_t>(std::floor(left));
}

std::string Invitation::timeLeftText(TimePoint now) const {
    uint32_t s = secondsLeft(now);
    if (s < 3600) return std::to_string(s / 60) + " min";
    // 86,399 seconds give 23 h, and 1,439 minutes modulo 60 give 59 min.
    return std::to_string(s / 3600) + " h " + std::to_string((s / 60) % 60) + " min";
}

Invitation::List Invitation::open(const List& list, TimePoint now) {
    List result;
    for (const auto& invitation : list) {
        if (invitation.isOpen(now)) result.push_back(invitation);
    }
    return result;
}

std::optional<Invitation> Invitation::matching(const List& list, ByteView code, TimePoint now) {
    Bytes hash = tokenHashFor(code);
    std::optional<Invitation> found;
    for (const auto& invitation : list) {
        bool same = constantTimeEqual(invitation.tokenHash, hash);
        // There is no early exit, so the running time does not show where a match sits; !found
        // keeps the first one.
        if (same && invitation.isOpen(now) && !found) found = invitation;
    }
    return found;
}

Invitation::List Invitation::removing(const List& list, const Invitation& removed) {
    List result;
    for (const auto& invitation : list) {
        if (invitation.tokenHash != removed.tokenHash) result.push_back(invitation);
    }
    return result;
}

Bytes Invitation::relayPayload(const List& list, TimePoint now) {
    ByteWriter w;
    int announced = 0;
    for (const auto& invitation : open(list, now)) {
        // Counts open invitations only; the third one ends the loop before anything of it is
        // written.
        if (announced++ == maxOpen) break;
        w.bytes(invitation.tokenHash).u32(invitation.secondsLeft(now));
    }
    return std::move(w.data);
}

void to_json(nlohmann::json& out, const Invitation& invitation) {
    out = nlohmann::json::object();
    out["id"] = invitation.id;
    out["tokenHash"] = base64(invitation.tokenHash);
    out["created"] = isoDate(invitation.created);
    out["expires"] = isoDate(invitation.expires);
}

void from_json(const nlohmann::json& in, Invitation& invitation) {
    // Filled separately so that a member that throws leaves the caller's invitation unchanged.
    Invitation read;
    read.id = json::requiredString(in, "id");
    read.tokenHash = json::requiredBytes(in, "tokenHash");
    read.created = json::requiredDate(in, "created");
    read.expires = json::requiredDate(in, "expires");
    invitation = std::move(read);
}

}  // namespace kelpo
