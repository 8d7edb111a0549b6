/*
 * Turns a NotepadError into the sentence shown for it, either by passing on text it already
 * carries or by filling a fixed phrase.
 */
#include "vumo/core/notepad_error.hpp"

#include <fmt/format.h>

namespace vumo::core {

std::string NotepadError::display() const {
  switch (kind) {
    case Kind::Node: return text;
    case Kind::Armor: return armor.display();
    case Kind::Other: return text;
    case Kind::NotRegistered: return fmt::format("no BitName called `{}` is registered", text);
    case Kind::NotPublished: return fmt::format("`{}` has not published {}", text, what);
    case Kind::NotYourKey: return text;
    case Kind::NoSeed: return "your wallet is not set up yet (it has no seed)";
    case Kind::NotText: return "the decrypted message is not text";
  }
  // Reached only when kind holds none of the values above.
  return {};
}

}  // namespace vumo::core
