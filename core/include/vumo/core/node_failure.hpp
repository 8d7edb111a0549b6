#pragma once
// A node client error carried whole by the errors of the core. The node client is built on the
// core, so the core keeps it without naming its type, as NotepadError does.

#include <any>
#include <string>
#include <utility>

#include "vumo/core/notepad_error.hpp"

namespace vumo::core {

struct NodeFailure {
  std::any error;
  std::string text;  // the error's display text

  template <class E>
  static NodeFailure from(E error) {
    NodeFailure f;
    if constexpr (requires { error.display(); })
      f.text = std::string(error.display());
    else
      f.text = std::string(fmt_rpc_error(error));
    f.error = std::move(error);
    return f;
  }
  // The Node variant of a NotepadError, moved out whole.
  static NodeFailure from_notepad(NotepadError&& e) { return {std::move(e.node), std::move(e.text)}; }

  template <class E>
  const E* as() const {
    return std::any_cast<E>(&error);
  }
  const std::string& display() const { return text; }
};

}  // namespace vumo::core
