#pragma once
// Loopback double of the relay host's UDP reflexive-address service: answers each 16-byte query
// ("KP1?" and a 12-byte id) with the 23-byte answer naming the address and port it saw the query come
// from, or with one of the faulty answers a client must ignore.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/platform/UdpSocket.hpp"

namespace kelpo::test {

class ReflexiveResponder {
public:
    enum class Reply {
        correct,
        silent,       // no answer at all
        tooLong,      // 24 bytes
        otherId,      // the id of another query
        otherFamily,  // family byte 6
        wrongMagic,   // starts with "KP1?"
        otherSender,  // correct bytes, sent from another port
    };

    /// Listens on 127.0.0.1 at a port the system picks. Query i gets script[i]; queries past the end of
    /// the script get `correct`. With `reported` set, answers name that address instead of the sender's.
    explicit ReflexiveResponder(std::vector<Reply> script = {}, std::optional<UdpEndpoint> reported = std::nullopt);
    ~ReflexiveResponder();

    uint16_t port() const { return socket_->localPort(); }
    /// Queries received so far.
    int queries() const;
    /// Waits until at least `count` queries have arrived; false when `deadline` passes first.
    bool waitForQueries(int count, std::chrono::milliseconds deadline) const;

private:
    void run();
    void answer(const Datagram& query, Reply reply);

    const std::vector<Reply> script_;
    const std::optional<UdpEndpoint> reported_;
    std::shared_ptr<UdpSocket> socket_;
    std::shared_ptr<UdpSocket> otherSocket_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int queries_ = 0;
    std::thread thread_;
};

}  // namespace kelpo::test
