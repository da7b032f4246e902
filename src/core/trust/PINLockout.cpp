/*
 * Counts wrong guesses per key in a JSON file and refuses further guesses while a key is locked.
 * Each public operation checks the key, takes the mutex, loads the whole map and looks at the key
 * through the expiry rule. A guess that changes a count then writes the whole map back. When that
 * write fails, the map stays in memory and is merged into later loads until a write succeeds. The
 * private helpers take no lock themselves and rely on the caller holding it.
 */
#include "core/trust/PINLockout.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/platform/Text.hpp"
#include "core/trust/ConnectionPIN.hpp"

namespace kelpo {

namespace {

using std::chrono::system_clock;

/// 2001-01-01 00:00:00 UTC as seconds since 1970.
constexpr double kReferenceEpoch = 978'307'200.0;
constexpr int64_t kMaxAttempts = ConnectionPIN::maxAttempts;

// Inverse of fromReferenceSeconds. The value stays a double, so a lock's fraction of a second goes
// into the file.
double referenceSeconds(system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count() - kReferenceEpoch;
}

std::optional<system_clock::time_point> fromReferenceSeconds(double seconds) {
    double unix = seconds + kReferenceEpoch;
    // Beyond what the clock represents: clamp, so a far lock stays a lock rather than failing.
    constexpr double limit = 9.0e9;
    if (!std::isfinite(unix)) return std::nullopt;
    // Must come before the cast, because converting a double outside the clock's integer range is
    // undefined. A clock counting 64-bit nanoseconds ends near 9.22e9 seconds, just beyond this
    // limit.
    unix = std::clamp(unix, -limit, limit);
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(unix)));
}

}  // namespace

PINLockout::PINLockout(std::filesystem::path url, Writer write, Clock now)
    : url_(std::move(url)), write_(std::move(write)), now_(std::move(now)) {}

// All or nothing: a file that is missing, unreadable or malformed in one record gives an empty
// map, never a partial one.
PINLockout::Map PINLockout::readFile() const {
    std::ifstream in(url_, std::ios::binary);
    if (!in) return {};
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return {};
    Map all;
    try {
        auto root = nlohmann::json::parse(buffer.str());
        if (!root.is_object()) return {};
        for (const auto& [key, value] : root.items()) {
            if (!value.is_object()) return {};
            auto failures = value.find("failures");
            if (failures == value.end() || !failures->is_number_integer()) return {};
            // Tested before the signed read below: 2^63 would turn negative there and then be
            // clamped to a count of 0.
            if (failures->is_number_unsigned() && failures->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
                return {};
            Attempts attempts;
            // A negative count reads as none; a huge one cannot overflow the next increment.
            attempts.failures = std::clamp<int64_t>(failures->get<int64_t>(), 0, INT32_MAX);
            auto locked = value.find("lockedUntil");
            if (locked != value.end() && !locked->is_null()) {
                if (!locked->is_number()) return {};
                attempts.lockedUntil = fromReferenceSeconds(locked->get<double>());
                if (!attempts.lockedUntil) return {};
            }
            all[key] = attempts;
        }
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    return all;
}

// Lays the remembered counts over the file's, key by key. With 2 failures in the file and 4
// remembered, the result is 4, and the later of the two lock ends wins. Both sides pass through
// live first, so a lock that has run out adds neither its count nor its end.
PINLockout::Map PINLockout::load() const {
    Map all = readFile();
    if (!unsaved_) return all;
    for (const auto& entry : *unsaved_) {
        const std::string& key = entry.first;
        Attempts mine = live(*unsaved_, key);
        Attempts file = live(all, key);
        if (mine == Attempts{}) continue;
        Attempts merged;
        merged.failures = std::max(file.failures, mine.failures);
        merged.lockedUntil = file.lockedUntil;
        if (mine.lockedUntil && (!merged.lockedUntil || *mine.lockedUntil > *merged.lockedUntil))
            merged.lockedUntil = mine.lockedUntil;
        all[key] = merged;
    }
    return all;
}

void PINLockout::save(const Map& all) {
    std::string text;
    try {
        nlohmann::json root = nlohmann::json::object();
        for (const auto& [key, attempts] : all) {
            nlohmann::json record = {{"failures", attempts.failures}};
            if (attempts.lockedUntil) record["lockedUntil"] = referenceSeconds(*attempts.lockedUntil);
            root[key] = std::move(record);
        }
        text = root.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // unreachable: every key is checked to be UTF-8 before it is counted
    }
    try {
        write_(bytesOf(text), url_);
        // Reached only when the writer returned normally. The map just written came from load, so
        // it already holds what was remembered and nothing is lost here.
        unsaved_.reset();
    } catch (...) {
        // Dropped; the counts it held are remembered until a write succeeds.
        unsaved_ = all;
    }
}

PINLockout::Attempts PINLockout::live(const Map& all, const std::string& key) const {
    auto it = all.find(key);
    if (it == all.end()) return {};
    // A lock ending exactly now has ended. The count goes with it, so the key starts again from 0
    // failures, not from the five that locked it.
    if (it->second.lockedUntil && *it->second.lockedUntil <= now_()) return {};
    return it->second;
}

int64_t PINLockout::secondsUntil(system_clock::time_point end) const {
    double seconds = std::chrono::duration<double>(end.time_since_epoch()).count() -
                     std::chrono::duration<double>(now_().time_since_epoch()).count();
    // Rounding up keeps a lock with 0.2 seconds left at 1 rather than 0, which callers read as
    // unlocked. An end already past gives 0.
    return std::max<int64_t>(0, static_cast<int64_t>(std::ceil(seconds)));
}

void PINLockout::requireText(const std::string& key) {
    if (!isValidUTF8(key)) throw std::invalid_argument("lockout key is not UTF-8 text");
}

int64_t PINLockout::lockRemaining(const std::string& key) {
    requireText(key);
    std::lock_guard guard(lock_);
    Attempts a = live(load(), key);
    return a.lockedUntil ? secondsUntil(*a.lockedUntil) : 0;
}

int64_t PINLockout::attemptsLeft(const std::string& key) {
    requireText(key);
    std::lock_guard guard(lock_);
    return std::max<int64_t>(0, kMaxAttempts - live(load(), key).failures);
}

PINLockout::Outcome PINLockout::check(const std::string& key, const std::function<bool()>& matches) {
    requireText(key);
    std::lock_guard guard(lock_);
    Map all = load();
    Attempts a = live(all, key);
    if (a.lockedUntil) {
        int64_t s = secondsUntil(*a.lockedUntil);
        // The clock is read again after live, so the lock may have ended in between. The guess is
        // then tried instead of being refused with 0 seconds left.
        if (s > 0) return Outcome::locked(s);
    }
    if (matches()) {
        // When the loaded map has no record for the key, no save follows, so an expired remembered
        // entry has to be removed here.
        if (unsaved_) unsaved_->erase(key);
        // A right guess for a key without a record writes nothing.
        if (all.erase(key) > 0) save(all);
        return Outcome::right();
    }
    // Looked up again because the matcher may have taken time: a record whose lock has ended
    // meanwhile counts from 0.
    Attempts b = live(all, key);
    b.failures += 1;
    int64_t lockSeconds = 0;
    // With a limit of five, a third failure returns 2 attempts left and no lock. The fifth sets
    // the lock and returns 0 attempts left with 900 seconds.
    if (b.failures >= kMaxAttempts) {
        b.lockedUntil = now_() + std::chrono::duration_cast<system_clock::duration>(
                                     std::chrono::duration<double>(ConnectionPIN::lockDuration));
        lockSeconds = static_cast<int64_t>(ConnectionPIN::lockDuration);
    } else {
        b.lockedUntil.reset();
    }
    all[key] = b;
    save(all);
    return Outcome::wrong(b.failures < kMaxAttempts ? kMaxAttempts - b.failures : 0, lockSeconds);
}

}  // namespace kelpo
