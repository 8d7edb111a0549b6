/*
 * Reads and raises the process's limit on open descriptors and derives from it how many
 * connections to allow.
 */
#include "vumo/services/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace vumo::app {

namespace {

std::size_t as_size(rlim_t v) {
  if (v == RLIM_INFINITY || v > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

std::size_t descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  return as_size(r.rlim_cur);
}

std::size_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur != r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // Some systems refuse an unlimited soft limit; the old one then stays.
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  // Read again, so the result is the limit in force whether or not the raise worked.
  return descriptor_limit();
}

std::size_t connection_cap(std::size_t configured, std::size_t limit) {
  // The comparison comes first because the unsigned subtraction would wrap; a limit 50 above the
  // reserve with 200 configured gives 50, and 0 configured gives 1.
  const std::size_t left = limit > kReservedDescriptors ? limit - kReservedDescriptors : 1;
  return std::max<std::size_t>(1, std::min(configured, left));
}

}  // namespace vumo::app
