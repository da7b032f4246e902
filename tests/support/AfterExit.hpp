#pragma once
// For code that may still run while its process exits (a handshake on another thread of a host program
// built on the library): checks that it still works in an exit handler that runs after exit has destroyed
// every static object the code made. Call it as the statement of EXPECT_EXIT(..., ExitedWithCode(0), "")
// with the "threadsafe" death-test style, whose child is a fresh process where those statics do not
// exist yet (a forked child would inherit them, made before the handler's registration).

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

namespace kelpo::test {

inline std::function<bool()>* checkAfterExit = nullptr;  // never destroyed: the handler reads it

/// Registers an exit handler, calls `make` (so the statics it makes come after the registration and are
/// destroyed before the handler runs), then exits with 0. The handler ends the process with 3 when
/// `check` returns false. Whatever must outlive the handler (the crypto library's own exit handler, say)
/// is to be started before the call.
[[noreturn]] inline void exitAndCheckAfterStaticsAreDestroyed(const std::function<void()>& make,
                                                              std::function<bool()> check) {
    checkAfterExit = new std::function<bool()>(std::move(check));
    std::atexit([] {
        if (!(*checkAfterExit)()) std::_Exit(3);
    });
    make();
    std::exit(0);
}

/// Sets the death-test style that the call above needs.
inline void useFreshProcessesForDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

}  // namespace kelpo::test
