#pragma once
// A chat message as the history stores it, for tests that lay or compare stored conversations.

#include <cstdint>
#include <string>

#include "vumo/core/history.hpp"

namespace vumo::test {

inline core::Message stored_message(std::string id, bool from_me, std::string text, std::uint64_t at,
                                    bool sealed = false) {
  core::Message m;
  m.id = std::move(id);
  m.from_me = from_me;
  m.text = std::move(text);
  m.at_ms = at;
  m.sealed = sealed;
  return m;
}

}  // namespace vumo::test
