/*
 * Hands envelopes between threads in arrival order through a bounded queue; producers waiting for
 * room and consumers waiting for an item share one condition variable, so each change wakes them
 * all.
 */
#include "vumo/app/chat_transport.hpp"

#include <utility>

namespace vumo::app {

bool EnvelopeQueue::try_push(Envelope envelope) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(envelope));
  }
  changed_.notify_all();
  return true;
}

bool EnvelopeQueue::push(Envelope envelope, std::stop_token stop) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_ || stop.stop_requested()) return false;
    items_.push_back(std::move(envelope));
  }
  changed_.notify_all();
  return true;
}

void EnvelopeQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<Envelope> EnvelopeQueue::next(std::stop_token stop) {
  std::optional<Envelope> out;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    // Closing does not drop what is queued: items are still handed out until the queue is empty. A
    // stop request ends the wait at once and leaves them there.
    if (stop.stop_requested() || items_.empty()) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
  }
  changed_.notify_all();
  return out;
}

}  // namespace vumo::app
