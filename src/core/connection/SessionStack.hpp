#pragma once
// The order in which competing viewers hold a host: the newest arrival, or the one that last claimed
// the host back, is active; the others wait beneath it, most recent first. Host side only.
//
// A plain value without locks: its owner changes it from one thread at a time. Sessions are compared
// by object identity (the pointer), never by value.

#include <algorithm>
#include <memory>
#include <vector>

namespace kelpo {

template <typename Session>
class SessionStack {
public:
    using Pointer = std::shared_ptr<Session>;

    SessionStack() = default;

    /// Every session, oldest first, the active one last. Each session appears at most once.
    const std::vector<Pointer>& sessions() const { return sessions_; }

    /// The last session, or null when the stack is empty.
    Pointer active() const { return sessions_.empty() ? nullptr : sessions_.back(); }

    bool isEmpty() const { return sessions_.empty(); }

    /// True when `session` is the active one (same object).
    bool isActive(const Pointer& session) const { return !sessions_.empty() && sessions_.back() == session; }

    /// Makes `session` active (moving it if it was already waiting). Returns the session that was
    /// active before, or null when there was none or it is `session` itself.
    Pointer push(const Pointer& session) {
        Pointer previous = active();
        erase(session);
        sessions_.push_back(session);
        return previous == session ? nullptr : previous;
    }

    /// Takes `session` out. When it was active, returns the session now active (the one to resume),
    /// or null when the stack became empty; returns null when it was not active.
    Pointer remove(const Pointer& session) {
        const bool wasActive = isActive(session);
        erase(session);
        return wasActive ? active() : nullptr;
    }

    /// A waiting session takes the host back. Returns the displaced session, or null (changing
    /// nothing) when `session` is not in the stack or is already active.
    Pointer claim(const Pointer& session) {
        if (isActive(session) || std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end()) {
            return nullptr;
        }
        return push(session);
    }

private:
    void erase(const Pointer& session) { std::erase(sessions_, session); }

    std::vector<Pointer> sessions_;
};

}  // namespace kelpo
