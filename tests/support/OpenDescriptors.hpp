#pragma once
// The number of file descriptors this process has open, for tests that check nothing is left open.

#include <cstddef>
#include <filesystem>
#include <iterator>

namespace kelpo::test {

inline size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

}  // namespace kelpo::test
