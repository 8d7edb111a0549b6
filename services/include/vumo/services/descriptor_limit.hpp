#pragma once
// The process's limit on open descriptors: raised at start, and read by servers that size their
// connection caps from it.

#include <cstddef>

namespace vumo::app {

// Descriptors kept out of any server's connection cap, for node calls, files and the rest of
// the program.
inline constexpr std::size_t kReservedDescriptors = 256;

// Raises the soft limit to the hard one (called once at start, before any thread is made);
// the soft limit now in force.
std::size_t raise_descriptor_limit();

// The soft limit now in force.
std::size_t descriptor_limit();

// A server's connection cap: the configured one, and never more than the limit leaves after the
// reserved descriptors (at least one).
std::size_t connection_cap(std::size_t configured, std::size_t limit = descriptor_limit());

}  // namespace vumo::app
