#pragma once
// The heap's hold on memory. Each thread that allocates would get an allocator arena of its own,
// and a large command's freed memory stays in its thread's arena; with few arenas, and the free
// pages given back after the large commands, an idle program holds about what it uses.

#include <cstddef>

namespace vumo::app {

// Arenas the allocator may make for the whole process.
inline constexpr int kHeapArenas = 2;

// Caps the allocator's arenas; called once at start, before any thread is made.
void limit_heap_arenas();

// Gives the free pages of every arena back to the system.
void give_back_free_memory();

// Answers at least this long come from commands that went over much of the user's data.
inline constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;

}  // namespace vumo::app
