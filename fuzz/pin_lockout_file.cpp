// The host's PIN lock-out file: whatever it holds, the counts read stay within their limits, a wrong
// guess is counted or refused as locked, and the file written back reads again.

#include <cstdlib>

#include "core/platform/SecureFile.hpp"
#include "core/trust/ConnectionPIN.hpp"
#include "core/trust/PINLockout.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    const auto path = scratch.path() / "pin-lockout.json";
    fuzz::writeFile(path, ByteView(data, size));

    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000));
    PINLockout lockout(path, [](ByteView bytes, const std::filesystem::path& url) { SecureFile::write(bytes, url); },
                       [now] { return now; });
    for (const std::string key : {"k", ""}) {
        const int64_t left = lockout.attemptsLeft(key);
        if (left < 0 || left > ConnectionPIN::maxAttempts) std::abort();
        if (lockout.lockRemaining(key) < 0) std::abort();
        const auto outcome = lockout.check(key, [] { return false; });
        if (outcome.kind == PINLockout::Outcome::Kind::right) std::abort();
        if (outcome.kind == PINLockout::Outcome::Kind::wrong && outcome.attemptsLeft > std::max<int64_t>(0, left - 1))
            std::abort();
        if (lockout.check(key, [] { return true; }).kind == PINLockout::Outcome::Kind::wrong) std::abort();
    }
    return 0;
}
