#pragma once
// Helpers shared by the fuzz targets: a connection fed from the fuzz input, the split of an input into
// frames, and a scratch folder for the decoders that read files.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/connection/FramedConnection.hpp"
#include "core/platform/Bytes.hpp"
#include "support/TempFolder.hpp"

namespace kelpo::fuzz {

/// The frames of a byte stream in order, as a peer would send them; stops at an incomplete frame or a
/// header over the limit.
std::vector<Frame> frames(ByteView data);

/// The bytes of frames one after another (seeds).
Bytes joined(const std::vector<Frame>& frames);

/// A FramedConnection whose peer sends `data` in reads of `chunk` bytes and everything written to it is
/// dropped. With `endAfterData` the stream then ends; otherwise it stays open and silent, so the
/// connection delivers everything and waits. settle() returns once the whole input has been read (or the
/// connection gave up on it), so a receive with a zero timeout afterwards is deterministic.
class FedConnection {
public:
    FedConnection(ByteView data, size_t chunk, bool endAfterData);
    ~FedConnection();
    FedConnection(const FedConnection&) = delete;
    FedConnection& operator=(const FedConnection&) = delete;

    void settle();
    FramedConnection& operator*() const { return *connection_; }
    FramedConnection* operator->() const { return connection_.get(); }

    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool settled = false;
    };

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<FramedConnection> connection_;
};

/// A fresh folder under the temporary folder that can be emptied between inputs; removed on destruction.
class Scratch : public test::TempFolder {
public:
    /// Removes everything inside the folder.
    void clear() const;
};

/// Writes the bytes to the file, replacing it.
void writeFile(const std::filesystem::path& path, ByteView data);

}  // namespace kelpo::fuzz
