#pragma once
// The address book: saved contacts with their pinned keys, blocked names, strangers allowed to
// write once or always, and followed channels; its JSON form and the operations on it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/json.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/core/json_word.hpp"

namespace vumo::core {

enum class AllowMode : std::uint8_t { Once, Always };

const JsonVariants<AllowMode>& json_variants(JsonTag<AllowMode>);
template <>
struct JsonCodec<AllowMode> : JsonWordOrUnitMapCodec<AllowMode> {};

struct Contact {
  std::string name;
  std::string seq_id;
  std::optional<std::string> signing_key;
  std::optional<std::string> encryption_key;
  std::string note;
  std::uint64_t added_at_ms = 0;
  bool operator==(const Contact&) const = default;
};

// The object form reads through the record; the list form must hold every value up to the
// time, the note alone being optional.
template <>
struct JsonCodec<Contact> {
  static JsonResult<Contact> read(const JsonNode& node);
  static Doc write(const Contact& contact);
};

// Every container is ordered by the unsigned bytes of the names.
struct AddressBook {
  std::map<std::string, Contact, std::less<>> contacts;
  std::set<std::string, std::less<>> blocked;
  std::map<std::string, AllowMode, std::less<>> allowed;
  std::set<std::string, std::less<>> followed;
  bool operator==(const AddressBook&) const = default;
};

const JsonRecord<AddressBook>& json_record(JsonTag<AddressBook>);

// Compact JSON appended to `out`. Fails only on a text that is not valid UTF-8.
JsonResult<Ok> contact_serialize(const Contact& contact, std::string& out);
JsonResult<Ok> address_book_serialize(const AddressBook& book, std::string& out);
JsonResult<Contact> deserialize_contact(const JsonNode& node);
JsonResult<AddressBook> deserialize_address_book(const JsonNode& node);
JsonResult<AllowMode> allow_policy_deserialize(const JsonNode& node);

// What a contact pins of a name found by the lookup: the trimmed name and its on-chain data.
struct LookedUpName {
  std::string name;
  std::string seq_id;
  std::optional<std::string> signing_key;
  std::optional<std::string> encryption_key;
};

Contact contact_from_name(const LookedUpName& found, std::string_view note, std::uint64_t at_ms);

// Contacts are found under exactly the name given.
const Contact* address_book_contact(const AddressBook& book, std::string_view name);
void address_book_put_contact(AddressBook& book, Contact contact);
std::optional<Contact> address_book_remove_contact(AddressBook& book, std::string_view name);
bool address_book_set_note(AddressBook& book, std::string_view name, std::string_view note);

// These trim the name first.
bool address_book_is_blocked(const AddressBook& book, std::string_view name);
bool address_book_block(AddressBook& book, std::string_view name);
bool address_book_unblock(AddressBook& book, std::string_view name);
bool address_book_is_allowed(const AddressBook& book, std::string_view name);
std::optional<AllowMode> address_book_allow(AddressBook& book, std::string_view name, AllowMode mode);
bool address_book_disallow(AddressBook& book, std::string_view name);
void address_book_use_allowance(AddressBook& book, std::string_view name);
// Whether `name` (trimmed) holds an allowance that its next message uses up.
bool address_book_has_allowance_once(const AddressBook& book, std::string_view name);

enum class Follow : std::uint8_t { No, Yes };
std::vector<std::string> address_book_set_followed(AddressBook& book, std::string_view channel, Follow follow);
std::vector<std::string> address_book_followed(const AddressBook& book);

}  // namespace vumo::core
