#pragma once
// The failures of the armored-block readers.

#include <string>
#include <string_view>

namespace vumo::core {

struct ArmorError {
  enum class Kind { NothingFound, Incomplete, MissingHeader, MalformedHeader, MissingField };
  Kind kind = Kind::NothingFound;
  // Block name ("sealed message", "signature", …) for Incomplete, MissingHeader and MissingField.
  std::string block;
  // What is missing (an END or BEGIN line), the header name, the malformed text, or the field name.
  std::string detail;

  static ArmorError nothing_found() { return {Kind::NothingFound, {}, {}}; }
  static ArmorError incomplete(std::string_view block, std::string_view missing) {
    return {Kind::Incomplete, std::string(block), std::string(missing)};
  }
  static ArmorError missing_header(std::string_view block, std::string_view header) {
    return {Kind::MissingHeader, std::string(block), std::string(header)};
  }
  static ArmorError malformed_header(std::string_view text) { return {Kind::MalformedHeader, {}, std::string(text)}; }
  static ArmorError missing_field(std::string_view block, std::string_view field) {
    return {Kind::MissingField, std::string(block), std::string(field)};
  }

  std::string display() const;
  bool operator==(const ArmorError&) const = default;
};

inline std::string armor_error_display(const ArmorError& e) { return e.display(); }

}  // namespace vumo::core
