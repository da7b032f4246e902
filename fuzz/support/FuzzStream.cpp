/*
 * Turns fuzz input into frames, files or a connection that reads it back. FedConnection and its
 * FeedStream share one State: the stream sets `settled` under the mutex once the input is used up
 * or the stream is destroyed, and FedConnection::settle() waits for that flag.
 */
#include "support/FuzzStream.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "core/connection/Errors.hpp"

namespace kelpo::fuzz {

namespace {

/// Serves the input, then ends or stays silent. Its descriptor is a waker: signalled while there is
/// input left, drained once it is all read, so the connection's poll then sleeps.
class FeedStream final : public net::Stream {
public:
    // A chunk of 0 is raised to 1, as empty reads would never get through the input.
    FeedStream(Bytes data, size_t chunk, bool endAfterData, std::shared_ptr<FedConnection::State> state)
        : data_(std::move(data)), chunk_(std::max<size_t>(chunk, 1)), endAfterData_(endAfterData),
          state_(std::move(state)) {
        ready_.notify();
    }
    // Releases a waiting settle() when the connection drops the stream before reading everything.
    ~FeedStream() override { settle(); }

    net::IoResult read(std::span<uint8_t> buffer) override {
        if (offset_ < data_.size()) {
            // With 20 bytes of input, a chunk of 7 and a large buffer, the reads return 7, 7 and 6
            // bytes.
            const size_t n = std::min({chunk_, buffer.size(), data_.size() - offset_});
            std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
            offset_ += n;
            return {n, net::IoResult::Status::progressed};
        }
        // Reached on the read after the last byte, so the connection has already taken over all
        // the data.
        settle();
        if (endAfterData_) return {0, net::IoResult::Status::ended};
        // Without this the descriptor would stay readable and the connection's poll would return
        // at once, again and again.
        ready_.drain();
        return {0, net::IoResult::Status::wantRead};
    }
    net::IoResult write(ByteView bytes) override { return {bytes.size(), net::IoResult::Status::progressed}; }
    void shutdown() noexcept override {}
    int fd() const noexcept override { return ready_.fd(); }

private:
    void settle() {
        {
            std::lock_guard lock(state_->mutex);
            state_->settled = true;
        }
        state_->changed.notify_all();
    }

    const Bytes data_;
    const size_t chunk_;
    const bool endAfterData_;
    size_t offset_ = 0;
    net::Waker ready_;
    std::shared_ptr<FedConnection::State> state_;
};

}  // namespace

std::vector<Frame> frames(ByteView data) {
    Deframer deframer;
    deframer.push(data);
    std::vector<Frame> out;
    // An oversized header ends the list; the frames before it are kept.
    try {
        while (auto frame = deframer.next()) out.push_back(std::move(*frame));
    } catch (const ProtocolError&) {
    }
    return out;
}

Bytes joined(const std::vector<Frame>& list) {
    Bytes out;
    for (const auto& frame : list) {
        const Bytes framed = frameMessage(frame.type, frame.payload);
        out.insert(out.end(), framed.begin(), framed.end());
    }
    return out;
}

FedConnection::FedConnection(ByteView data, size_t chunk, bool endAfterData) : state_(std::make_shared<State>()) {
    connection_ = FramedConnection::adopt(
        std::make_unique<FeedStream>(Bytes(data.begin(), data.end()), chunk, endAfterData, state_));
}

FedConnection::~FedConnection() { connection_->close(); }

void FedConnection::settle() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->settled; });
}

void Scratch::clear() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path(), ignored)) {
        // Access is restored first, since a folder without owner rights couldn't be listed and
        // emptied.
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

void writeFile(const std::filesystem::path& path, ByteView data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kelpo::fuzz
