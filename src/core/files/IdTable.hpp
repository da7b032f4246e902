#pragma once
// A table keyed by transfer id that holds at most a fixed number of entries: once it is full, a new id
// pushes out the oldest. For what the peer announces ahead of a file, so its messages cannot grow it
// without end. Not thread-safe: its owner locks.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kelpo {

template <typename Value>
class IdTable {
public:
    explicit IdTable(size_t limit) : limit_(limit) {}

    /// Sets the id's value. A new id comes last; the oldest ids go while more than the limit are held.
    void put(uint32_t id, Value value) {
        if (auto found = index_.find(id); found != index_.end()) {
            found->second->second = std::move(value);
            return;
        }
        order_.emplace_back(id, std::move(value));
        index_.emplace(id, std::prev(order_.end()));
        while (order_.size() > limit_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }

    /// Removes the id's entry and returns its value; nothing when there is none.
    std::optional<Value> take(uint32_t id) {
        auto found = index_.find(id);
        if (found == index_.end()) return std::nullopt;
        std::optional<Value> value(std::move(found->second->second));
        order_.erase(found->second);
        index_.erase(found);
        return value;
    }

    const Value* find(uint32_t id) const {
        auto found = index_.find(id);
        return found == index_.end() ? nullptr : &found->second->second;
    }

    void clear() {
        index_.clear();
        order_.clear();
    }

    size_t size() const { return order_.size(); }

private:
    size_t limit_;
    std::list<std::pair<uint32_t, Value>> order_;
    std::unordered_map<uint32_t, typename std::list<std::pair<uint32_t, Value>>::iterator> index_;
};

}  // namespace kelpo
