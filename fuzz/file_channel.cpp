// The file channel's messages from the peer (42 to 52): offers, chunks, done, cancels, listing
// requests and answers, downloads, drop points and clipboard batches, fed to one channel that has a
// browse root, takes uploads and clipboard files, and waits for the answer to a listing of its own.
// Input: the frames the peer sends.

#include <cstdlib>
#include <thread>

#include "core/connection/Errors.hpp"
#include "core/files/FileTransfer.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;
namespace fs = std::filesystem;

namespace {

struct Folders {
    fuzz::Scratch scratch;
    fs::path root = scratch.path() / "root";
    fs::path inbox = scratch.path() / "inbox";
    fs::path clipboard = scratch.path() / "clipboard";

    Folders() {
        fs::create_directories(root / "folder");
        fuzz::writeFile(root / "a.txt", bytesOf("some text"));
        fuzz::writeFile(root / "folder" / "b.bin", Bytes(70'000, 7));
    }
    void reset() const {
        for (const auto& folder : {inbox, clipboard}) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            fs::create_directories(folder);
        }
    }
};

/// Calls a channel's send closure: the first listing request it makes is reported once.
struct Outbox {
    std::mutex mutex;
    std::condition_variable changed;
    bool listSent = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Folders folders;
    folders.reset();

    auto outbox = std::make_shared<Outbox>();
    FileTransfer::Setup setup;
    setup.inbox = folders.inbox;
    setup.browseRoot = folders.root;
    setup.clipboardRoot = folders.clipboard;
    setup.backlog = [] { return int64_t{0}; };
    setup.send = [outbox](Bytes frame) {
        if (frame.size() > 0 && frame[0] == static_cast<uint8_t>(FileTransfer::Kind::list)) {
            std::lock_guard lock(outbox->mutex);
            outbox->listSent = true;
            outbox->changed.notify_all();
        }
    };
    setup.callbacks.destination = [&](double, double) -> std::optional<fs::path> { return folders.inbox; };
    auto channel = std::make_shared<FileTransfer>(std::move(setup));

    // Our own listing request takes id 1, so the peer's answer 47 for id 1 reaches the listing reader.
    std::jthread lister([channel] {
        try {
            (void)channel->list("");
        } catch (const DVError&) {
        }
    });
    {
        std::unique_lock lock(outbox->mutex);
        outbox->changed.wait(lock, [&] { return outbox->listSent; });
    }

    for (const auto& frame : fuzz::frames(ByteView(data, size))) {
        if (!channel->handle(frame.type, frame.payload) && FileTransfer::kind(frame.type)) std::abort();
    }
    channel->cancelAll("finished");
    lister.join();
    return 0;
}
