/*
 * Carries envelopes from counted sending ends to a receiver through a bounded queue. One mutex
 * guards the items, the sender count and the receiver-gone flag; one condition variable serves
 * both senders waiting for room and a receiver waiting for work. A push asks whether envelopes are
 * being refused, saves through the keeper if one is set, then waits for room. The sender handles
 * maintain the count that tells next() when nothing more can come.
 */
#include "vumo/services/chat_transport.hpp"

#include <utility>

namespace vumo::app {

EnvelopeQueue::Push EnvelopeQueue::push(QueuedEnvelope item, std::stop_token stop,
                                        std::optional<std::chrono::milliseconds> within) {
  const Push pushed = push_unannounced(std::move(item), stop, within);
  if (pushed == Push::Queued) announce();
  return pushed;
}

void EnvelopeQueue::announce() { changed_.notify_all(); }

// Leaves the receiver unwoken: after Queued the caller must call announce(), or a next() already
// asleep may not notice the envelope.
EnvelopeQueue::Push EnvelopeQueue::push_unannounced(QueuedEnvelope item, std::stop_token stop,
                                                    std::optional<std::chrono::milliseconds> within) {
  if (is_refusing()) return Push::Refused;
  // One deadline covers both saving and waiting for room: with 500 ms given and 300 ms spent in
  // the keeper, 200 ms are left.
  const auto until = within ? std::chrono::steady_clock::now() + *within : std::chrono::steady_clock::time_point::max();
  std::shared_ptr<EnvelopeKeeper> keeper;
  {
    std::lock_guard lock(mutex_);
    keeper = keeper_;
  }
  // Kept on disk first, outside the lock: the sender hears "ok" only for what a crash keeps.
  if (keeper) {
    auto kept = keeper->keep(item, until, stop);
    if (!kept) return stop.stop_requested() ? Push::Stopped : Push::TimedOut;
    item.kept_as = std::move(*kept);
  }
  const std::string kept_as = item.kept_as;
  const Push pushed = [&] {
    // Woken by a stop callback, which may run right here, so it is set up before the lock is
    // taken.
    std::stop_callback wake(stop, [this] {
      // Taking the mutex keeps the notice from falling between a waiter's check of its condition
      // and its going to sleep, where it would be lost.
      std::lock_guard inner(mutex_);
      changed_.notify_all();
    });
    // Declared after the callback, so released before it: the callback's destructor waits for a
    // call that is running, and that call may need this mutex.
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return receiver_gone_ || items_.size() < capacity_; };
    if (within) {
      if (!changed_.wait_until(lock, until, [&] { return ready() || stop.stop_requested(); }))
        return Push::TimedOut;
      if (!ready()) return Push::Stopped;
    } else {
      changed_.wait(lock, [&] { return ready() || stop.stop_requested(); });
    }
    if (receiver_gone_) return Push::Closed;
    // A stop matters only when the queue is full; with room left the envelope is still queued.
    if (stop.stop_requested() && items_.size() >= capacity_) return Push::Stopped;
    items_.push_back(std::move(item));
    return Push::Queued;
  }();
  if (pushed != Push::Queued && keeper) keeper->discard(kept_as);
  return pushed;
}

bool EnvelopeQueue::try_push(QueuedEnvelope item) {
  if (is_refusing()) return false;
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
  }
  changed_.notify_all();
  return true;
}

std::optional<QueuedEnvelope> EnvelopeQueue::next(std::stop_token stop) {
  std::optional<QueuedEnvelope> out;
  {
    // Set up before the lock is taken: the callback may run right here.
    std::stop_callback wake(stop, [this] {
      std::lock_guard inner(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return senders_ == 0 || !items_.empty() || stop.stop_requested(); });
    // After the last sender has gone, what is left is still handed out, stop or not: with three
    // items, three calls return them and the fourth returns nothing.
    if (items_.empty() || (stop.stop_requested() && senders_ != 0)) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
  }
  changed_.notify_all();
  return out;
}

void EnvelopeQueue::refuse_while(std::function<bool()> refusing) {
  std::lock_guard lock(mutex_);
  refusing_ = std::move(refusing);
}

void EnvelopeQueue::keep_with(std::shared_ptr<EnvelopeKeeper> keeper) {
  std::lock_guard lock(mutex_);
  keeper_ = std::move(keeper);
}

// Asked outside the queue's lock: the question may take other locks of its own.
bool EnvelopeQueue::is_refusing() {
  std::function<bool()> refusing;
  {
    std::lock_guard lock(mutex_);
    refusing = refusing_;
  }
  return refusing && refusing();
}

std::size_t EnvelopeQueue::size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void EnvelopeQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

// Only the last sending end matters to a waiting receiver; each connection's end going would
// otherwise wake it for nothing.
void EnvelopeQueue::drop_sender() {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    last = --senders_ == 0;
  }
  if (last) changed_.notify_all();
}

// Senders blocked on a full queue wake and return Closed, because they check receiver_gone_ before
// adding anything.
void EnvelopeQueue::drop_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }
  changed_.notify_all();
}

EnvelopeSender::EnvelopeSender(std::shared_ptr<EnvelopeQueue> queue) : queue_(std::move(queue)) {
  if (queue_) queue_->add_sender();
}
EnvelopeSender::EnvelopeSender(const EnvelopeSender& other) : EnvelopeSender(other.queue_) {}
EnvelopeSender& EnvelopeSender::operator=(const EnvelopeSender& other) {
  if (this != &other) {
    // If both handles share a queue, `other` is still counted here, so the count cannot touch zero
    // in between.
    reset();
    queue_ = other.queue_;
    if (queue_) queue_->add_sender();
  }
  return *this;
}
// The count moves with the pointer: `other` is left empty and its destructor drops nothing.
EnvelopeSender& EnvelopeSender::operator=(EnvelopeSender&& other) noexcept {
  if (this != &other) {
    reset();
    queue_ = std::move(other.queue_);
  }
  return *this;
}
EnvelopeSender::~EnvelopeSender() { reset(); }
void EnvelopeSender::reset() {
  if (queue_) queue_->drop_sender();
  queue_.reset();
}

EnvelopeChannel make_envelope_channel(std::size_t capacity) {
  auto queue = std::make_shared<EnvelopeQueue>(capacity);
  return {EnvelopeSender(queue), std::make_shared<EnvelopeReceiver>(queue)};
}

}  // namespace vumo::app
