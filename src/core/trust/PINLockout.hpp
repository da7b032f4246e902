#pragma once
// Host side: counts wrong connection-PIN guesses per key and locks a key for 900 seconds after five.
// The counts live in one compact JSON file ({"key": {"failures": n, "lockedUntil": seconds since
// 2001-01-01}}) read at the start of every operation and written whole through the host's writer.
// The file is the one source of truth. Only while the last write failed (full disk, read-only folder)
// does the object keep what it could not store and read the larger counts of the two, so a failing
// writer still cannot allow unlimited guessing; the next write that succeeds carries them into the file.
// Remembered counts expire with their locks as the file's do.
//
// Threading: the operations of one object run one at a time (a mutex held for each whole operation);
// the matcher runs while it is held and must not call the same object. Two objects on one file are
// not coordinated.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/Bytes.hpp"

namespace kelpo {

class PINLockout {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    /// Stores the file's bytes at the location; may throw (the failure is dropped).
    using Writer = std::function<void(ByteView bytes, const std::filesystem::path& url)>;

    struct Attempts {
        int64_t failures = 0;
        std::optional<std::chrono::system_clock::time_point> lockedUntil;
        bool operator==(const Attempts&) const = default;
    };

    struct Outcome {
        enum class Kind { wrong, locked, right };
        Kind kind = Kind::right;
        /// For `wrong`.
        int64_t attemptsLeft = 0;
        /// For `wrong` (900 when this guess set the lock, else 0) and `locked`.
        int64_t lockSeconds = 0;

        static Outcome wrong(int64_t attemptsLeft, int64_t lockSeconds) { return {Kind::wrong, attemptsLeft, lockSeconds}; }
        static Outcome locked(int64_t seconds) { return {Kind::locked, 0, seconds}; }
        static Outcome right() { return {Kind::right, 0, 0}; }
        bool operator==(const Outcome&) const = default;
    };

    /// Stores the location, the writer and the clock; touches no file.
    PINLockout(std::filesystem::path url, Writer write, Clock now = &std::chrono::system_clock::now);

    // A key is UTF-8 text, as the file's member names are; each operation throws std::invalid_argument
    // for any other key before it reads or counts anything.

    /// Seconds until the key's lock ends (rounded up), 0 when it has none.
    int64_t lockRemaining(const std::string& key);
    /// Wrong guesses the key may still make before a lock, 5 down to 0.
    int64_t attemptsLeft(const std::string& key);
    /// Tries one guess: `matches` is called at most once, only when the key is not locked.
    Outcome check(const std::string& key, const std::function<bool()>& matches);

    const std::filesystem::path& url() const { return url_; }

private:
    using Map = std::map<std::string, Attempts>;
    /// The file's records, with what an unsaved write held laid over them (larger count, later lock).
    Map load() const;
    Map readFile() const;
    void save(const Map& all);
    /// The key's record, or none once its lock has run out.
    Attempts live(const Map& all, const std::string& key) const;
    int64_t secondsUntil(std::chrono::system_clock::time_point end) const;
    static void requireText(const std::string& key);

    std::filesystem::path url_;
    Writer write_;
    Clock now_;
    std::mutex lock_;
    /// What the last write tried to store, while that write has failed; empty once a write succeeds.
    std::optional<Map> unsaved_;
};

}  // namespace kelpo
