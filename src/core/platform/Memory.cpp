#include "core/platform/Memory.hpp"

#include <cstdlib>  // defines __GLIBC__ with the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelpo::memory {

void limitArenas([[maybe_unused]] int count) {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, count);
#endif
}

void releaseFreed() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace kelpo::memory
