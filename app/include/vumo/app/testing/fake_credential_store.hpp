/*
 * Keeps secrets in one shared block of state that the store and the entries it hands out hold
 * together. A lookup through the store only yields a handle for a service and name; the handle's
 * reads, writes and deletes then lock that state and consult its switches at call time. A test can
 * therefore flip a switch after the code under test has obtained its entry, and an entry stays
 * usable after the store is gone.
 */
#pragma once
// A credential store in memory for tests, with switches for the store's failures.
// Never used by the product: without a real store the application runs session-only.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "vumo/app/storage/credentials.hpp"

namespace vumo::app::testing {

class FakeCredentialStore final : public CredentialStore {
 public:
  struct State {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> items;
    // Consulted only when an entry is requested; entries obtained earlier keep working after this
    // turns false.
    bool available = true;
    bool refuse_reads = false;
    bool refuse_writes = false;
    bool refuse_deletes = false;
    // A slow store, as a keyring that asks to be unlocked first: each delete waits this long
    // before it takes the item.
    std::chrono::milliseconds delete_delay{0};
    // Successful set_secret calls, overwrites with the same text included; refused writes and
    // put() leave it unchanged.
    int writes = 0;
  };

  FakeCredentialStore() : state_(std::make_shared<State>()) {}

  Result<std::shared_ptr<CredentialEntry>, CredentialError> entry(std::string_view service,
                                                                  std::string_view name) override {
    std::lock_guard lock(state_->mutex);
    if (!state_->available) return Unexpected(CredentialError::unavailable("no session bus"));
    return std::make_shared<Entry>(state_, std::string(service), std::string(name));
  }

  // Hands out the state without locking it: hold `mutex` while touching fields that another thread
  // may be using.
  State& state() { return *state_; }
  // The stored text, if any (bypassing the failure switches).
  std::optional<std::string> item(const std::string& service, const std::string& name) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->items.find({service, name});
    if (it == state_->items.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& service, const std::string& name, std::string value) {
    std::lock_guard lock(state_->mutex);
    state_->items[{service, name}] = std::move(value);
  }

 private:
  class Entry final : public CredentialEntry {
   public:
    Entry(std::shared_ptr<State> s, std::string service, std::string name)
        : s_(std::move(s)), key_(std::move(service), std::move(name)) {}
    Result<std::string, CredentialError> get_secret() override {
      std::lock_guard lock(s_->mutex);
      // Tested before the lookup, so a refused read of a missing item reports the failure, not
      // no_entry.
      if (s_->refuse_reads) return Unexpected(CredentialError::failure("read refused"));
      auto it = s_->items.find(key_);
      if (it == s_->items.end()) return Unexpected(CredentialError::no_entry());
      return it->second;
    }
    Result<Ok, CredentialError> set_secret(std::string_view secret) override {
      std::lock_guard lock(s_->mutex);
      if (s_->refuse_writes) return Unexpected(CredentialError::failure("write refused"));
      ++s_->writes;
      s_->items[key_] = std::string(secret);
      return Ok{};
    }
    Result<Ok, CredentialError> delete_secret() override {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(s_->mutex);
        delay = s_->delete_delay;
      }
      // Sleeps with the mutex released, so other calls proceed meanwhile: with a delay of 50 ms, a
      // read 10 ms in still finds the item. The refusal switch is read only afterwards, so a
      // change made during the wait counts.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      std::lock_guard lock(s_->mutex);
      if (s_->refuse_deletes) return Unexpected(CredentialError::failure("delete refused"));
      if (s_->items.erase(key_) == 0) return Unexpected(CredentialError::no_entry());
      return Ok{};
    }

   private:
    std::shared_ptr<State> s_;
    std::pair<std::string, std::string> key_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace vumo::app::testing
