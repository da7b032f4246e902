#pragma once
// Helpers of the account tests: a stored session and waiting with a deadline (and makeIdentity).

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/account/AccountRecords.hpp"
#include "core/connection/Identity.hpp"
#include "support/LoopbackHost.hpp"
#include "support/TestFiles.hpp"

namespace kelpo::test {

/// Writes "account.json" in `folder` as a signed-in client would.
inline void storeSession(const std::filesystem::path& folder, const AccountSession& session) {
    writeFile(folder / "account.json", bytesOf(nlohmann::json(session).dump()));
}

/// Polls `done` until it holds or `timeout` passes; for outcomes of other threads with no event to wait on.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kelpo::test
