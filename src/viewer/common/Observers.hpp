#pragma once
// The change callbacks of an observable model. Main thread only.

#include <cstddef>
#include <functional>
#include <map>

namespace kelpo::viewer {

class Observers {
public:
    /// Adds a callback; the token removes it.
    size_t add(std::function<void()> observer) {
        size_t token = next_++;
        observers_.emplace(token, std::move(observer));
        return token;
    }
    void remove(size_t token) { observers_.erase(token); }

    /// Calls every callback; a callback may add or remove callbacks meanwhile.
    void notify() const {
        auto current = observers_;
        for (auto& [token, observer] : current) observer();
    }

private:
    std::map<size_t, std::function<void()>> observers_;
    size_t next_ = 1;
};

}  // namespace kelpo::viewer
