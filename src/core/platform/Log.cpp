#include "core/platform/Log.hpp"

#include <iostream>
#include <mutex>

namespace kelpo {

namespace {
std::mutex& sinkLock() {
    static std::mutex lock;
    return lock;
}
// Never destroyed: a thread may still log while exit handlers run.
std::function<void(std::string_view)>& sink() {
    static auto* const current = new std::function<void(std::string_view)>;
    return *current;
}
}  // namespace

void logDiagnostic(std::string_view line) {
    std::lock_guard guard(sinkLock());
    if (sink()) {
        sink()(line);
    } else {
        std::cerr << line << '\n';
    }
}

void setLogSink(std::function<void(std::string_view)> newSink) {
    std::lock_guard guard(sinkLock());
    sink() = std::move(newSink);
}

}  // namespace kelpo
