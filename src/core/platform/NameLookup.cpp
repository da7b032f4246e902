/*
 * Resolves a host in two stages: a direct attempt that accepts address literals only, then a
 * helper thread for names. The helper stores its outcome in state shared with the caller and then
 * writes to a descriptor the caller is waiting on. Both sides hold that state through a
 * shared_ptr, so whichever leaves last frees it, along with a result nobody collected.
 */
#include "core/platform/NameLookup.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/platform/ThreadReaper.hpp"

namespace kelpo::net {

namespace {

std::mutex resolverMutex;
testing::Resolver resolver;  // guarded by resolverMutex

// `flags` replaces the flags in this function's own copy of the hints, so the caller's reach
// getaddrinfo only when passed in again. The result pointer is used only at status 0, as a failed
// call need not set it.
AddrInfoPtr lookupNow(const std::string& host, const std::string& service, addrinfo hints, int flags, int& status,
                      const testing::Resolver& resolve = {}) {
    hints.ai_flags = flags;
    addrinfo* result = nullptr;
    status = resolve ? resolve(host.c_str(), service.c_str(), &hints, &result)
                     : ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    return AddrInfoPtr(status == 0 ? result : nullptr);
}

}  // namespace

AddrInfoPtr lookUp(const std::string& host, uint16_t port, const addrinfo& hints, Deadline deadline,
                   const Waker& cancel) {
    const std::string service = std::to_string(port);
    int status = 0;
    if (auto literal = lookupNow(host, service, hints, AI_NUMERICHOST | AI_NUMERICSERV, status)) return literal;

    struct Shared {
        std::mutex mutex;
        int status = 0;
        AddrInfoPtr result;
    };
    auto shared = std::make_shared<Shared>();
    Waker finished;
    // The duplicate has a lifetime of its own, so a late helper can still write to it after this
    // call has returned and `finished` is gone.
    int finishedFd = ::dup(finished.fd());
    if (finishedFd < 0) throw NetworkError::fromErrno("dup", errno);
    testing::Resolver resolve;
    {
        std::lock_guard lock(resolverMutex);
        resolve = resolver;
    }
    // Unawaited: a caller that has stopped waiting leaves it to finish on its own, and the quit need not wait.
    // The thread owns finishedFd once it runs; until then it is ours to close.
    try {
        ThreadReaper::startUnawaited([shared, host, service, hints, finishedFd, resolve = std::move(resolve)] {
            int s = 0;
            auto r = lookupNow(host, service, hints, hints.ai_flags | AI_NUMERICSERV, s, resolve);
            {
                std::lock_guard lock(shared->mutex);
                shared->status = s;
                shared->result = std::move(r);
            }
            // The write comes after the result is stored and the lock released, so a caller it
            // wakes finds the outcome ready.
            uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(finishedFd, &one, sizeof one);
            ::close(finishedFd);
        });
    } catch (const std::system_error& error) {
        ::close(finishedFd);
        throw NetworkError(NetworkError::Kind::failed, "cannot resolve " + host + ": " + error.code().message(),
                           error.code().value());
    } catch (...) {
        ::close(finishedFd);
        throw;
    }

    waitReady(finished.fd(), readable, deadline, cancel);
    std::lock_guard lock(shared->mutex);
    if (!shared->result) {
        throw NetworkError(NetworkError::Kind::failed, "cannot resolve " + host + ": " + ::gai_strerror(shared->status));
    }
    return std::move(shared->result);
}

namespace testing {

void setResolver(Resolver replacement) {
    std::lock_guard lock(resolverMutex);
    resolver = std::move(replacement);
}

}  // namespace testing

}  // namespace kelpo::net
