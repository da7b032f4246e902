/*
 * Answers UDP queries on a thread of its own, following a script of correct and faulty replies.
 * run() checks and counts each query and picks its reply, and answer() builds the bytes and sends
 * them. The count is shared with the test's thread under mutex_, and waitForQueries sleeps on
 * changed_ until it is high enough.
 */
#include "support/ReflexiveResponder.hpp"

#include <cstdio>
#include <stdexcept>

namespace kelpo::test {

namespace {

Bytes octetsOf(const std::string& ip) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) throw std::invalid_argument("not IPv4: " + ip);
    return Bytes{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
}

}  // namespace

ReflexiveResponder::ReflexiveResponder(std::vector<Reply> script, std::optional<UdpEndpoint> reported)
    : script_(std::move(script)),
      reported_(std::move(reported)),
      socket_(UdpSocket::open("127.0.0.1")),
      otherSocket_(UdpSocket::open("127.0.0.1")) {
    // Both sockets must be open before the thread starts, since run() uses them without a check.
    if (!socket_ || !otherSocket_) throw std::runtime_error("cannot open the responder's sockets");
    thread_ = std::thread([this] { run(); });
}

ReflexiveResponder::~ReflexiveResponder() {
    // Closing comes before the join because run() loops until the socket is closed.
    socket_->close();
    thread_.join();
}

int ReflexiveResponder::queries() const {
    std::lock_guard guard(mutex_);
    return queries_;
}

bool ReflexiveResponder::waitForQueries(int count, std::chrono::milliseconds deadline) const {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, deadline, [&] { return queries_ >= count; });
}

void ReflexiveResponder::run() {
    const Bytes magic = bytesOf("KP1?");
    while (!socket_->isClosed()) {
        const auto query = socket_->receive(std::chrono::seconds(1));
        // A timeout or a malformed datagram uses up no script entry. The size check also
        // guarantees the 12 id bytes that answer() copies.
        if (!query || query->bytes.size() != 16 || !std::equal(magic.begin(), magic.end(), query->bytes.begin())) {
            continue;
        }
        Reply reply = Reply::correct;
        {
            std::lock_guard guard(mutex_);
            if (static_cast<size_t>(queries_) < script_.size()) reply = script_[static_cast<size_t>(queries_)];
            // Counted before the answer goes out, so waitForQueries can return while the reply is
            // still unsent.
            ++queries_;
        }
        changed_.notify_all();
        answer(*query, reply);
    }
}

void ReflexiveResponder::answer(const Datagram& query, Reply reply) {
    if (reply == Reply::silent) return;
    const UdpEndpoint seen = reported_.value_or(query.from);
    // The layout is 4 bytes of magic, 12 of id, 1 of family, 2 of port and 4 of address, 23 in
    // all.
    Bytes out = bytesOf(reply == Reply::wrongMagic ? "KP1?" : "KP1!");
    out.insert(out.end(), query.bytes.begin() + 4, query.bytes.end());
    // Flipping the first id byte is enough to make it differ from the query's id.
    if (reply == Reply::otherId) out[4] ^= 0xFF;
    out.push_back(reply == Reply::otherFamily ? 6 : 4);
    // The port goes high byte first: 5000 (0x1388) becomes 0x13, 0x88.
    out.push_back(static_cast<uint8_t>(seen.port >> 8));
    out.push_back(static_cast<uint8_t>(seen.port & 0xFF));
    const Bytes octets = octetsOf(seen.ip);
    out.insert(out.end(), octets.begin(), octets.end());
    if (reply == Reply::tooLong) out.push_back(0);
    (reply == Reply::otherSender ? otherSocket_ : socket_)->sendTo(out, query.from);
}

}  // namespace kelpo::test
