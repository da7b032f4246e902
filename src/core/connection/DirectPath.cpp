/*
 * Opens one UDP socket, gathers the addresses a peer might reach it by, and exchanges keyed probes
 * until a datagram from the peer gets through. `create` collects the local addresses and the one
 * the relay host sees, `message` and `parse` carry a secret and these addresses between the two
 * sides, and `punch` sends probes keyed with the peer's secret while accepting only datagrams
 * keyed with its own. All steps share the same socket, because an address mapping seen from
 * outside belongs to its port. `close` may run during a punch and ends it.
 */
#include "core/connection/DirectPath.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "core/connection/Protocol.hpp"
#include "core/platform/Crypto.hpp"
#include "core/platform/UdpSocket.hpp"

namespace kelpo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSecretSize = 32;
constexpr size_t kNonceSize = 8;
constexpr size_t kTagSize = 16;
// Bytes 0 to 3 hold the prefix, 4 to 11 the nonce and 12 to 27 the tag.
constexpr size_t kProbeSize = 4 + kNonceSize + kTagSize;  // 28
constexpr size_t kQueryIdSize = 12;
// 4 bytes of prefix, 12 of query id, 1 that must be 4, 2 of port and 4 of address.
constexpr size_t kReflexiveAnswerSize = 23;
constexpr int kReflexiveTries = 3;
constexpr auto kProbeInterval = std::chrono::milliseconds(250);
constexpr auto kReceiveWait = std::chrono::milliseconds(100);

constexpr std::array<uint8_t, 4> kProbeTag = {'K', 'P', 'P', '?'};
constexpr std::array<uint8_t, 4> kAckTag = {'K', 'P', 'P', '!'};
constexpr std::array<uint8_t, 4> kQueryTag = {'K', 'P', '1', '?'};
constexpr std::array<uint8_t, 4> kAnswerTag = {'K', 'P', '1', '!'};

bool startsWith(ByteView bytes, const std::array<uint8_t, 4>& prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

/// The first 16 bytes of HMAC-SHA256 over the tag and nonce (bytes 0 to 11), keyed with `key`.
Bytes tagOf(ByteView key, ByteView head) {
    // Since only the first 12 bytes count, `head` may be a datagram still without its tag or a
    // complete one, which lets sender and receiver share this function. It must hold at least
    // those 12 bytes. The prefix is covered, so a probe cannot be relabelled as an
    // acknowledgement.
    Bytes mac = crypto::hmacSHA256(key, head.first(4 + kNonceSize));
    mac.resize(kTagSize);
    return mac;
}

/// A probe or acknowledgement: `prefix`, `nonce`, and the tag keyed with `key`.
Bytes probeDatagram(const std::array<uint8_t, 4>& prefix, ByteView nonce, ByteView key) {
    Bytes datagram(prefix.begin(), prefix.end());
    datagram.insert(datagram.end(), nonce.begin(), nonce.end());
    const Bytes tag = tagOf(key, datagram);
    datagram.insert(datagram.end(), tag.begin(), tag.end());
    return datagram;
}

/// A 28-byte datagram whose tag matches `key`; its first four bytes are not looked at.
bool isAuthentic(ByteView datagram, ByteView key) {
    // Must come first: the slices below need the full length.
    if (datagram.size() != kProbeSize) return false;
    return constantTimeEqual(datagram.subspan(4 + kNonceSize), tagOf(key, datagram));
}

ByteView nonceOf(ByteView datagram) { return datagram.subspan(4, kNonceSize); }

std::optional<std::array<uint8_t, 4>> octetsOf(std::string_view ip) {
    std::array<uint8_t, 4> octets{};
    const char* p = ip.data();
    const char* end = ip.data() + ip.size();
    for (size_t i = 0; i < octets.size(); ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        unsigned value = 256;
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || next == p || value > 255) return std::nullopt;
        octets[i] = static_cast<uint8_t>(value);
        p = next;
    }
    // Text left after the fourth number makes the whole address invalid.
    if (p != end) return std::nullopt;
    return octets;
}

std::string dotted(ByteView octets) {
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
           std::to_string(octets[3]);
}

// Big-endian: 0x1F 0x90 gives 8080. The caller must have checked that offset + 1 is in range.
uint16_t u16At(ByteView bytes, size_t offset) {
    return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

UdpEndpoint endpointOf(const DirectPath::Candidate& candidate) { return UdpEndpoint{candidate.ip, candidate.port}; }
DirectPath::Candidate candidateOf(const UdpEndpoint& endpoint) {
    return DirectPath::Candidate{endpoint.ip, endpoint.port};
}

/// Asks the relay host's address service which address and port it sees this socket as.
std::optional<DirectPath::Candidate> reflexive(UdpSocket& socket, const std::string& relayHost,
                                                const DirectPathOptions& options, std::stop_token stop) {
    const auto relay = resolveUdp4(relayHost, options.reflexivePort, stop);
    if (!relay) return std::nullopt;
    for (int attempt = 0; attempt < kReflexiveTries; ++attempt) {
        // A fresh id for each try means that a late answer to an earlier query does not match.
        const Bytes id = randomBytes(kQueryIdSize);
        Bytes query(kQueryTag.begin(), kQueryTag.end());
        query.insert(query.end(), id.begin(), id.end());
        socket.sendTo(query, *relay);

        const auto answer = socket.receive(options.reflexiveWait);
        // A datagram from elsewhere uses up this try instead of extending the wait, so the whole
        // exchange stays within three waits after the name is resolved.
        if (!answer || answer->from != *relay) continue;
        if (auto mapped = DirectPath::reflexiveAnswer(answer->bytes, id)) return mapped;
    }
    return std::nullopt;
}

}  // namespace

std::string DirectPath::Candidate::description() const { return ip + ":" + std::to_string(port); }

DirectPath::DirectPath(Bytes secret, std::shared_ptr<UdpSocket> socket, std::chrono::milliseconds linger)
    : secret_(std::move(secret)), linger_(linger), socket_(std::move(socket)) {}

DirectPath::~DirectPath() { close(); }

std::shared_ptr<DirectPath> DirectPath::create(const std::string& relayHost) {
    return create(relayHost, DirectPathOptions{});
}

std::shared_ptr<DirectPath> DirectPath::create(const std::string& relayHost, const DirectPathOptions& options,
                                               std::stop_token stop) {
    // The peer keys its probes with this secret, so each path gets its own.
    Bytes secret = randomBytes(kSecretSize);
    auto socket = UdpSocket::open(options.bindAddress, 0);
    if (!socket) return nullptr;
    // A stop closes the socket, which ends a reflexive wait at once.
    std::stop_callback closeOnStop(stop, [socket] { socket->close(); });
    // Covers a stop that came before or while the callback was registered; the socket is then
    // already closed.
    if (stop.stop_requested()) return nullptr;
    std::shared_ptr<DirectPath> path(new DirectPath(std::move(secret), socket, options.linger));

    const uint16_t port = socket->localPort();
    const auto addresses = options.localAddresses ? options.localAddresses() : localAddresses();
    // Local addresses come first and the outside one last. The order matters because `message`
    // sends only the first maxCandidates.
    for (const auto& address : addresses) path->candidates_.push_back(Candidate{address, port});

    // No answer from the relay host is not a failure: the path then offers its local addresses
    // only. Without address translation the answer may equal a local entry, so it is added only
    // when new.
    if (auto mapped = reflexive(*socket, relayHost, options, stop)) {
        if (std::find(path->candidates_.begin(), path->candidates_.end(), *mapped) == path->candidates_.end()) {
            path->candidates_.push_back(std::move(*mapped));
        }
    }
    // A stop also cuts the wait for the relay host short, so the candidates may be incomplete; no
    // path is returned then.
    if (stop.stop_requested()) return nullptr;
    return path;
}

Bytes DirectPath::message() const {
    const size_t count = std::min(candidates_.size(), static_cast<size_t>(maxCandidates));
    ByteWriter writer;
    // 32 bytes of secret, a count byte and 6 bytes per candidate: three candidates make 32 + 1 +
    // 18 = 51. `parse` reads the same layout.
    writer.reserve(kSecretSize + 1 + 6 * count).bytes(secret_).u8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        // Candidates are always numeric IPv4 text; an unreadable one would go out as 0.0.0.0, which
        // every reader skips.
        const auto octets = octetsOf(candidates_[i].ip).value_or(std::array<uint8_t, 4>{});
        writer.u16(candidates_[i].port).bytes(octets);
    }
    return frameMessage(candidatesMessage, writer.data);
}

std::optional<DirectPath::PeerMessage> DirectPath::parse(ByteView payload) {
    if (payload.size() < kSecretSize + 1) return std::nullopt;
    const size_t count = payload[kSecretSize];
    // A count above the limit refuses the whole message instead of being cut to fit.
    if (count > static_cast<size_t>(maxCandidates)) return std::nullopt;
    // Two candidates need 32 + 1 + 12 = 45 bytes. Extra bytes at the end are ignored.
    if (payload.size() < kSecretSize + 1 + 6 * count) return std::nullopt;

    PeerMessage message{Bytes(payload.begin(), payload.begin() + kSecretSize), {}};
    for (size_t i = 0; i < count; ++i) {
        const size_t offset = kSecretSize + 1 + 6 * i;
        const uint16_t port = u16At(payload, offset);
        const uint8_t first = payload[offset + 2];
        if (port <= 1023 || first < 1 || first > 223) continue;
        Candidate candidate{dotted(payload.subspan(offset + 2, 4)), port};
        if (std::find(message.candidates.begin(), message.candidates.end(), candidate) != message.candidates.end()) {
            continue;
        }
        message.candidates.push_back(std::move(candidate));
    }
    return message;
}

// The id sits in bytes 4 to 15, the port in 17 and 18 and the address in 19 to 22; the size check
// up front keeps all of these reads in range.
std::optional<DirectPath::Candidate> DirectPath::reflexiveAnswer(ByteView answer, ByteView queryID) {
    if (answer.size() != kReflexiveAnswerSize || !startsWith(answer, kAnswerTag)) return std::nullopt;
    // The answer must repeat the id of the current query, which rejects answers to other queries.
    if (queryID.size() != kQueryIdSize || !std::equal(queryID.begin(), queryID.end(), answer.begin() + 4)) {
        return std::nullopt;
    }
    if (answer[16] != 4) return std::nullopt;
    return Candidate{dotted(answer.subspan(19, 4)), u16At(answer, 17)};
}

// The lock covers only the copying of the pointer. The caller uses the socket without it, so
// `close` never has to wait for a punch.
std::shared_ptr<UdpSocket> DirectPath::acquire() const {
    std::lock_guard guard(lock_);
    return closed_ ? nullptr : socket_;
}

std::optional<DirectPath::Candidate> DirectPath::punch(ByteView peerSecret, const std::vector<Candidate>& peerCandidates,
                                                       std::chrono::steady_clock::duration timeout,
                                                       std::stop_token stop) {
    // This copy keeps the descriptor open until the punch returns, even if close() runs meanwhile.
    const auto socket = acquire();
    if (!socket) return std::nullopt;
    // Declared before the stop callback that refers to it, so it is destroyed after it. It ends a
    // waiting receive at once when a stop comes.
    net::Waker cancel;
    std::stop_callback cancelOnStop(stop, [&cancel] { cancel.notify(); });
    auto ended = [&] { return socket->isClosed() || stop.stop_requested(); };

    const auto deadline = Clock::now() + timeout;
    // The earliest possible time, so the first round of probes goes out without delay.
    auto nextProbe = Clock::time_point::min();
    const size_t probed = std::min(peerCandidates.size(), static_cast<size_t>(maxCandidates));

    std::optional<Datagram> first;
    for (auto now = Clock::now(); now < deadline && !ended(); now = Clock::now()) {
        // Checked only between receives. When nothing arrives, the 100 ms waits put the second
        // round at about 300 ms, not at 250.
        if (now >= nextProbe) {
            nextProbe = now + kProbeInterval;
            for (size_t i = 0; i < probed; ++i) {
                // Keyed with the peer's secret because the peer checks with its own. Each probe
                // gets a new nonce.
                socket->sendTo(probeDatagram(kProbeTag, randomBytes(kNonceSize), peerSecret),
                               endpointOf(peerCandidates[i]));
            }
        }
        auto datagram = socket->receive(std::min<Clock::duration>(kReceiveWait, deadline - now), 128, &cancel);
        // A probe and an acknowledgement count alike: either shows that the sender knows our
        // secret and that its datagrams arrive here. Anything else is dropped and the loop goes
        // on.
        if (datagram && isAuthentic(datagram->bytes, secret_)) {
            first = std::move(datagram);
            break;
        }
    }
    if (!first) return std::nullopt;

    // Only a probe gets a reply. Answering acknowledgements too would make the two sides reply to
    // each other without end.
    if (startsWith(first->bytes, kProbeTag)) {
        socket->sendTo(probeDatagram(kAckTag, nonceOf(first->bytes), peerSecret), first->from);
    }

    // Keep answering the peer's probes for a while, so its own punch also sees a reply.
    const auto lingerEnd = Clock::now() + linger_;
    // Runs on top of `timeout`, so a successful punch may take up to timeout + linger. A stop or a
    // close ends this phase early, but the address already found is still returned.
    for (auto now = Clock::now(); now < lingerEnd && !ended(); now = Clock::now()) {
        const auto datagram = socket->receive(std::min<Clock::duration>(kReceiveWait, lingerEnd - now), 128, &cancel);
        if (datagram && startsWith(datagram->bytes, kProbeTag) && isAuthentic(datagram->bytes, secret_)) {
            socket->sendTo(probeDatagram(kAckTag, nonceOf(datagram->bytes), peerSecret), datagram->from);
        }
    }
    // The address the datagram really came from, which need not be one of the listed candidates,
    // for instance when address translation chose another port.
    return candidateOf(first->from);
}

void DirectPath::close() {
    std::shared_ptr<UdpSocket> released;
    {
        std::lock_guard guard(lock_);
        // Makes a second call harmless, such as the destructor's after an explicit close.
        if (closed_) return;
        closed_ = true;
        // Taken out under the lock but closed after it is released. From here on `acquire` returns
        // nothing, so a new punch gives up at once.
        released = std::move(socket_);
    }
    // Wakes a running punch; the descriptor goes when its last holder lets go.
    released->close();
}

std::vector<std::string> DirectPath::localAddresses() { return localAddresses(listInterfaceAddresses()); }

// Works on a given list without asking the system, and keeps its order; an address found on two
// interfaces appears once.
std::vector<std::string> DirectPath::localAddresses(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<std::string> result;
    for (const auto& entry : interfaces) {
        if (!entry.up || entry.loopback || !entry.ipv4) continue;
        // Link-local IPv4 addresses work only on the same network segment, so they are not
        // offered.
        if (entry.address.starts_with("169.254.")) continue;
        if (std::find(result.begin(), result.end(), entry.address) != result.end()) continue;
        result.push_back(entry.address);
    }
    return result;
}

}  // namespace kelpo
