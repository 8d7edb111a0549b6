/*
 * Keeps one starter for the whole process behind a mutex. Readers get a copy, default-constructed
 * until one is installed, and can use it without the lock.
 */
#include "vumo/services/hub_service.hpp"

#include <mutex>
#include <utility>

namespace vumo::app {

namespace {
std::mutex& starter_mutex() {
  static std::mutex m;
  return m;
}
HubStarter& starter_slot() {
  static HubStarter s;
  return s;
}
}  // namespace

void install_hub_starter(HubStarter starter) {
  std::lock_guard lock(starter_mutex());
  starter_slot() = std::move(starter);
}

HubStarter installed_hub_starter() {
  std::lock_guard lock(starter_mutex());
  return starter_slot();
}

}  // namespace vumo::app
