/*
 * Carries the news of added devices from the host's list of authorized viewers to a line of text
 * on the viewer. On the host, entries selects and shortens the records and encode packs them into
 * a framed message. On the viewer, decode checks the payload and rebuilds the entries, and banner
 * words them. Both ends share the entry limit, the six-byte fingerprint and the 64-byte name
 * limit, so encode and decode must change together. No state is kept between calls.
 */
#include "core/trust/AddedDevices.hpp"

#include <algorithm>

#include "core/connection/Protocol.hpp"
#include "core/platform/Locale.hpp"
#include "core/platform/Text.hpp"

namespace kelpo::AddedDevices {

namespace {
// Caps a received time at 2^40 seconds, so that the cast to a signed number in decode cannot turn
// negative.
constexpr uint64_t kMaxSeconds = uint64_t{1} << 40;
constexpr size_t kMaxNameBytes = 64;
}  // namespace

std::optional<Method> methodFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 4) return std::nullopt;
    return static_cast<Method>(raw);
}

std::string_view label(Method method) {
    switch (method) {
        case Method::pairedHere: return "paired at the computer";
        case Method::addedByDevice: return "added by another device";
        case Method::invitation: return "invitation";
        case Method::emailCode: return "email code";
    }
    // Reached only by a value outside the enumerators. The wording matches the method that decode
    // falls back to.
    return "added by another device";
}

// Writes a count byte, then for each entry a method byte, eight bytes of seconds, six of
// fingerprint, a length byte and the name. An entry with a five-byte name takes 1 + 8 + 6 + 1 + 5
// = 21 bytes.
Bytes encode(const std::vector<Entry>& entries) {
    // The count is cut first because decode refuses a larger one. Entries beyond the limit are
    // left out from the end of the list.
    size_t count = std::min<size_t>(entries.size(), maxEntries);
    ByteWriter w;
    w.u8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const Entry& entry = entries[i];
        // Negative for a time before 1970, which is then written as 0 because the field is
        // unsigned.
        int64_t seconds = entry.added.time_since_epoch().count();
        Bytes fingerprint(entry.shortFingerprint.begin(),
                          entry.shortFingerprint.begin() + std::min<size_t>(6, entry.shortFingerprint.size()));
        // Pads a short fingerprint with zero bytes, since decode takes exactly six.
        fingerprint.resize(6, 0);
        std::string name = approvalName(entry.name);
        if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);  // approvalName already fits
        w.u8(static_cast<uint8_t>(entry.method))
            .u64(seconds < 0 ? 0 : static_cast<uint64_t>(seconds))
            .bytes(fingerprint)
            .u8(static_cast<uint8_t>(name.size()))
            .bytes(bytesOf(name));
    }
    return frameMessage(message, w.data);
}

std::optional<std::vector<Entry>> decode(ByteView payload) {
    // No payload at all is malformed, whereas a single zero byte is a valid, empty list.
    if (payload.empty()) return std::nullopt;
    try {
        ByteReader r(payload);
        uint8_t count = r.u8();
        if (count > maxEntries) return std::nullopt;
        std::vector<Entry> entries;
        for (int i = 0; i < count; ++i) {
            Entry entry;
            // An unknown method byte does not reject the entry; it is read as added by another
            // device.
            entry.method = methodFromRaw(r.u8()).value_or(Method::addedByDevice);
            uint64_t seconds = std::min(r.u64(), kMaxSeconds);
            entry.added = std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(seconds)));
            entry.shortFingerprint = r.take(6);
            uint8_t length = r.u8();
            // One name over the limit rejects the whole notice, including entries already read.
            if (length > kMaxNameBytes) return std::nullopt;
            entry.name = sanitizedName(decodeUTF8Lossy(r.take(length)));
            entries.push_back(std::move(entry));
        }
        return entries;
    } catch (const ProtocolError&) {
        return std::nullopt;
    }
}

// Each entry becomes a name with its details in brackets, for example "Laptop (invitation, 3 May
// 14:05, 0a1b2c3d4e5f)", with commas between entries. The date's form depends on the locale.
std::optional<std::string> banner(std::string_view hostName, const std::vector<Entry>& entries) {
    if (entries.empty()) return std::nullopt;
    std::string text = "Added to " + sanitizedName(hostName) + " since your last visit: ";
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (i > 0) text += ", ";
        text += entry.name + " (" + std::string(label(entry.method)) + ", " + localizedDate(entry.added, "d MMM HH:mm") +
                ", " + entry.fingerprintText() + ")";
    }
    text += ". If one isn't yours, remove it on that computer and change its connection PIN.";
    return text;
}

// The order matters: email-approved records are also marked invited, so testing invited first
// would hide the email method. An unset mark counts as no.
Method method(const AuthorizedViewer& viewer) {
    if (viewer.addedBy) return Method::addedByDevice;
    if (viewer.emailApproved == true) return Method::emailCode;
    if (viewer.invited == true) return Method::invitation;
    return Method::pairedHere;
}

std::vector<Entry> entries(const AuthorizedViewer::List& viewers, ByteView fingerprint,
                           std::optional<std::chrono::system_clock::time_point> since,
                           std::chrono::system_clock::time_point now) {
    auto cutoff = since ? *since
                        : now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double>(firstLook));
    // Pointers spare copying records while sorting; they stay valid because viewers is not changed
    // here.
    std::vector<const AuthorizedViewer*> kept;
    for (const auto& viewer : viewers) {
        bool self = std::equal(viewer.signingFingerprint.begin(), viewer.signingFingerprint.end(), fingerprint.begin(),
                               fingerprint.end());
        if (!self && viewer.paired > cutoff) kept.push_back(&viewer);
    }
    std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->paired > b->paired; });
    // Cut after sorting, so of 20 new devices the four oldest are the ones left out.
    if (kept.size() > static_cast<size_t>(maxEntries)) kept.resize(maxEntries);
    std::vector<Entry> result;
    for (const auto* viewer : kept) {
        Entry entry;
        entry.method = method(*viewer);
        // Whole seconds are all the notice carries, and rounding down never makes a device look
        // newer than it is.
        entry.added = std::chrono::floor<std::chrono::seconds>(viewer->paired);
        entry.shortFingerprint.assign(viewer->signingFingerprint.begin(),
                                      viewer->signingFingerprint.begin() +
                                          std::min<size_t>(6, viewer->signingFingerprint.size()));
        entry.name = sanitizedName(viewer->name);
        result.push_back(std::move(entry));
    }
    return result;
}

}  // namespace kelpo::AddedDevices
