#pragma once
// The notice of viewer devices added to a host since this viewer's last visit (inner message 90):
// the host's selection from its authorized viewers and its encoder, the viewer's decoder and the
// banner text. Pure functions, safe from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/Bytes.hpp"
#include "core/trust/AuthorizedViewer.hpp"

namespace kelpo::AddedDevices {

inline constexpr uint8_t message = 90;
inline constexpr int maxEntries = 16;
/// How far back the selection looks without a last visit: 30 days, in seconds.
inline constexpr double firstLook = 2'592'000.0;

enum class Method : uint8_t { pairedHere = 1, addedByDevice = 2, invitation = 3, emailCode = 4 };

/// The method of a raw value 1 to 4; nothing otherwise.
std::optional<Method> methodFromRaw(uint8_t raw);
/// "paired at the computer", "added by another device", "invitation", "email code".
std::string_view label(Method method);

struct Entry {
    Method method = Method::pairedHere;
    /// When the device was added (whole seconds: the notice carries no fraction).
    std::chrono::sys_seconds added{};
    /// The first 6 bytes of the device's signing fingerprint.
    Bytes shortFingerprint;
    /// Already cleaned.
    std::string name;

    /// shortFingerprint as lower-case hex.
    std::string fingerprintText() const { return hex(shortFingerprint); }
    bool operator==(const Entry&) const = default;
};

/// Host: the framed message 90 for at most 16 entries, names cut to whole characters within 64 bytes.
Bytes encode(const std::vector<Entry>& entries);
/// Viewer: the entries of a message-90 payload; nothing when it is malformed. Never throws.
std::optional<std::vector<Entry>> decode(ByteView payload);
/// Viewer: the notice text for the host; nothing for an empty list. Dates in the user's locale.
std::optional<std::string> banner(std::string_view hostName, const std::vector<Entry>& entries);

/// Host: how a record came to be authorized (addedBy, then emailApproved, then invited).
Method method(const AuthorizedViewer& viewer);
/// Host: the devices to announce to the viewer with `fingerprint`: paired strictly after `since`
/// (or 30 days before now), itself left out, newest first (stable), at most 16.
std::vector<Entry> entries(const AuthorizedViewer::List& viewers, ByteView fingerprint,
                           std::optional<std::chrono::system_clock::time_point> since,
                           std::chrono::system_clock::time_point now);

}  // namespace kelpo::AddedDevices
