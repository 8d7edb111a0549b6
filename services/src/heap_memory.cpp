/*
 * Caps glibc's malloc arenas and returns free heap memory to the system; without glibc both calls
 * do nothing.
 */
#include "vumo/services/heap_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vumo::app {

void limit_heap_arenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace vumo::app
