#pragma once
// The error shared by signing, verification, encryption, decryption and file operations.

#include <any>
#include <string>
#include <string_view>
#include <utility>

#include "vumo/core/armor_error.hpp"

namespace vumo::core {

struct NotepadError {
  enum class Kind { Node, Armor, Other, NotRegistered, NotPublished, NotYourKey, NoSeed, NotText };
  Kind kind = Kind::Other;
  // Node: the node client's error kept whole. The node client is built on the core, so the core
  // holds it without naming its type; callers above read it back with node_as<rpc::RpcError>().
  std::any node;
  ArmorError armor;   // Armor
  std::string text;   // Node (its display text), Other, NotYourKey; the BitName of NotRegistered/NotPublished
  std::string what;   // NotPublished: "a signing key" or "an encryption key"

  NotepadError() = default;
  // Implicit, so that VUMO_TRY passes a reader's failure on as the Armor variant.
  NotepadError(ArmorError error) : kind(Kind::Armor), armor(std::move(error)) {}

  // Wraps a node client error whole; its display text comes from display() or fmt_rpc_error (ADL).
  template <class E>
  static NotepadError from_node(E error) {
    NotepadError e;
    e.kind = Kind::Node;
    if constexpr (requires { error.display(); })
      e.text = std::string(error.display());
    else
      e.text = std::string(fmt_rpc_error(error));
    e.node = std::move(error);
    return e;
  }
  template <class E>
  const E* node_as() const {
    return std::any_cast<E>(&node);
  }

  static NotepadError from_armor(ArmorError error) { return NotepadError(std::move(error)); }
  static NotepadError other(std::string_view text) { return simple(Kind::Other, text); }
  static NotepadError not_registered(std::string_view name) { return simple(Kind::NotRegistered, name); }
  static NotepadError not_published(std::string_view name, std::string_view what) {
    NotepadError e = simple(Kind::NotPublished, name);
    e.what = std::string(what);
    return e;
  }
  static NotepadError not_your_key(std::string_view text) { return simple(Kind::NotYourKey, text); }
  static NotepadError no_seed() { return simple(Kind::NoSeed, {}); }
  static NotepadError not_text() { return simple(Kind::NotText, {}); }

  std::string display() const;

 private:
  static NotepadError simple(Kind kind, std::string_view text) {
    NotepadError e;
    e.kind = kind;
    e.text = std::string(text);
    return e;
  }
};

inline constexpr std::string_view kLacksSigningKey = "a signing key";
inline constexpr std::string_view kLacksEncryptionKey = "an encryption key";

inline std::string notepad_error_display(const NotepadError& e) { return e.display(); }

}  // namespace vumo::core
