#pragma once
// The heap's hold on memory. Each thread that allocates would get an allocator arena of its own,
// and a large command's freed memory stays in its thread's arena; with few arenas, and the free
// pages given back after the commands that hold a whole backup, an idle program holds about what
// it uses.

#include <cstddef>

namespace vumo::app {

// Arenas the allocator may make for the whole process.
inline constexpr int kHeapArenas = 2;

// Caps the allocator's arenas; called once at start, before any thread is made.
void limit_heap_arenas();

// Gives the free pages of every arena back to the system. It walks every free chunk while it
// holds the arenas, so it is kept for the rare commands that hold a whole backup.
void give_back_free_memory();

}  // namespace vumo::app
