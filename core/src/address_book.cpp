/*
 * Reads and writes an address book (contacts, blocked names, allowances, followed names) as JSON,
 * and looks up and changes its entries in memory. Reading goes through static record tables, while
 * a whole book is written as text directly, so a key added or renamed on one side must change on
 * the other too. The lookup and change functions work on the book the caller passes in and write
 * nothing out themselves. Those for blocked, allowed and followed names trim the name they are
 * given; contacts are found by the name exactly as given.
 */
#include "vumo/core/address_book.hpp"

#include "vumo/core/text.hpp"

namespace vumo::core {

namespace {

using NameSet = std::set<std::string, std::less<>>;

// A set of names as an array of strings; a name given twice is kept once.
struct NameSetCodec {
  // Stops at the first element that is not a string, so no partly filled set is handed back.
  static JsonResult<NameSet> read(const JsonNode& n) {
    if (!n.is_array()) return Unexpected(json_invalid_type(n, "a sequence"));
    NameSet out;
    for (const auto& e : n.items()) {
      VUMO_TRY_ASSIGN(std::string name, JsonCodec<std::string>::read(e));
      out.insert(std::move(name));
    }
    return out;
  }
  static Doc write(const NameSet& names) {
    Doc a = Doc::array();
    for (const auto& name : names) a.push_back(name);
    return a;
  }
};

// The list form is switched off here because read_contact_list handles it. A contact object may
// leave out "note", which then takes its default.
const JsonRecord<Contact>& contact_record() {
  static const auto r = JsonRecord<Contact>("struct Contact", /*list_form=*/false)
                            .field("name", &Contact::name)
                            .field("seq_id", &Contact::seq_id)
                            .field("signing_key", &Contact::signing_key)
                            .field("encryption_key", &Contact::encryption_key)
                            .field("note", &Contact::note, kJsonDefault)
                            .field("added_at_ms", &Contact::added_at_ms);
  return r;
}

// Reads a contact given by position, in the order of contact_record. Each length check sits just
// before its element is read, so ["a", 7] fails on the type of the second element, not on the four
// that are absent. The number reported is the position of the absent field: with four elements the
// note stays empty and the error carries 5, the place of added_at_ms.
JsonResult<Contact> read_contact_list(const JsonNode& n) {
  constexpr std::string_view kWith = "struct Contact with 6 elements";
  const auto& items = n.items();
  auto missing = [&](std::size_t i) { return Unexpected(json_invalid_length(i, kWith, n.end())); };
  Contact c;
  if (items.size() < 1) return missing(0);
  VUMO_TRY_ASSIGN(c.name, JsonCodec<std::string>::read(items[0]));
  if (items.size() < 2) return missing(1);
  VUMO_TRY_ASSIGN(c.seq_id, JsonCodec<std::string>::read(items[1]));
  if (items.size() < 3) return missing(2);
  VUMO_TRY_ASSIGN(c.signing_key, JsonCodec<std::optional<std::string>>::read(items[2]));
  if (items.size() < 4) return missing(3);
  VUMO_TRY_ASSIGN(c.encryption_key, JsonCodec<std::optional<std::string>>::read(items[3]));
  if (items.size() >= 5) {
    VUMO_TRY_ASSIGN(c.note, JsonCodec<std::string>::read(items[4]));
  }
  if (items.size() < 6) return missing(5);
  VUMO_TRY_ASSIGN(c.added_at_ms, JsonCodec<std::uint64_t>::read(items[5]));
  if (items.size() > 6) {
    // Surplus elements are reported as trailing characters at the node's end when it has one, else
    // by the list's length.
    if (n.end()) return Unexpected(json_custom("trailing characters", n.end()));
    return Unexpected(json_invalid_length(items.size(), "fewer elements in array"));
  }
  return c;
}

// The text is built completely before it is appended, so a failure leaves `out` as it was.
JsonResult<Ok> append_doc(const Doc& doc, std::string& out) {
  VUMO_TRY_ASSIGN(std::string text, json_write(doc));
  out += text;
  return Ok{};
}

std::string trimmed(std::string_view name) { return std::string(trim(name)); }

}  // namespace

const JsonVariants<AllowMode>& json_variants(JsonTag<AllowMode>) {
  static const JsonVariants<AllowMode> v = {{AllowMode::Once, "once"}, {AllowMode::Always, "always"}};
  return v;
}

// Anything but an array goes to the record reader, which also produces the error for a value of
// the wrong type.
JsonResult<Contact> JsonCodec<Contact>::read(const JsonNode& node) {
  if (node.is_array()) return read_contact_list(node);
  return contact_record().read(node);
}

Doc JsonCodec<Contact>::write(const Contact& contact) { return contact_record().write(contact); }

// "contacts" has no default, while the other three may be absent. The order of the fields here is
// the order address_book_serialize writes by hand.
const JsonRecord<AddressBook>& json_record(JsonTag<AddressBook>) {
  static const auto r = JsonRecord<AddressBook>("struct AddressBook")
                            .field("contacts", &AddressBook::contacts)
                            .field<NameSet, NameSetCodec>("blocked", &AddressBook::blocked, kJsonDefault)
                            .field("allowed", &AddressBook::allowed, kJsonDefault)
                            .field<NameSet, NameSetCodec>("followed", &AddressBook::followed, kJsonDefault);
  return r;
}

JsonResult<Ok> contact_serialize(const Contact& contact, std::string& out) {
  return append_doc(json_doc(contact), out);
}

namespace {

// Written straight into the text, in the form the document writer gives (compact, keys in
// declared order, its escapes and its refusals): a book of tens of thousands of contacts is then
// not built as a document first each time it is sealed.
JsonResult<Ok> put_optional(std::string& out, const std::optional<std::string>& text) {
  // An absent key is written as null; its member is not left out.
  if (!text) {
    out += "null";
    return Ok{};
  }
  return json_append_text(out, *text);
}

// A failure midway leaves a started object in `out`; address_book_serialize cuts it off again.
JsonResult<Ok> write_contact(const Contact& c, std::string& out) {
  out += R"({"name":)";
  VUMO_TRY(json_append_text(out, c.name));
  out += R"(,"seq_id":)";
  VUMO_TRY(json_append_text(out, c.seq_id));
  out += R"(,"signing_key":)";
  VUMO_TRY(put_optional(out, c.signing_key));
  out += R"(,"encryption_key":)";
  VUMO_TRY(put_optional(out, c.encryption_key));
  out += R"(,"note":)";
  VUMO_TRY(json_append_text(out, c.note));
  out += R"(,"added_at_ms":)";
  out += std::to_string(c.added_at_ms);
  out += '}';
  return Ok{};
}

// The set is ordered, so equal sets give the same text whatever order the names were added in.
JsonResult<Ok> write_names(const NameSet& names, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ',';
    first = false;
    VUMO_TRY(json_append_text(out, name));
  }
  out += ']';
  return Ok{};
}

// A map's members; `write` appends one value.
template <class Map, class Write>
JsonResult<Ok> write_members(const Map& map, std::string& out, Write&& write) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    VUMO_TRY(json_append_text(out, key, kJsonBadKey));
    out += ':';
    VUMO_TRY(write(value));
  }
  out += '}';
  return Ok{};
}

}  // namespace

// Appends to whatever `out` already holds. The writing sits in a lambda because VUMO_TRY returns
// from the function around it: a failure then leaves just the lambda, and the cut back to `start`
// still runs.
JsonResult<Ok> address_book_serialize(const AddressBook& book, std::string& out) {
  const std::size_t start = out.size();
  const auto written = [&]() -> JsonResult<Ok> {
    // An estimate to avoid repeated growth, not a limit: 10,000 contacts reserve 1,600,064 bytes
    // past `start`, and a longer book still grows the string.
    out.reserve(start + 64 + book.contacts.size() * 160);
    out += R"({"contacts":)";
    VUMO_TRY(write_members(book.contacts, out, [&](const Contact& c) { return write_contact(c, out); }));
    out += R"(,"blocked":)";
    VUMO_TRY(write_names(book.blocked, out));
    out += R"(,"allowed":)";
    VUMO_TRY(write_members(book.allowed, out, [&](AllowMode mode) -> JsonResult<Ok> {
      json_append_string(out, json_word(mode));
      return Ok{};
    }));
    out += R"(,"followed":)";
    VUMO_TRY(write_names(book.followed, out));
    out += '}';
    return Ok{};
  }();
  // Nothing is left appended unless the whole book could be written.
  if (!written) out.resize(start);
  return written;
}
JsonResult<Contact> deserialize_contact(const JsonNode& node) { return json_read<Contact>(node); }
JsonResult<AddressBook> deserialize_address_book(const JsonNode& node) { return json_read<AddressBook>(node); }
JsonResult<AllowMode> allow_policy_deserialize(const JsonNode& node) { return json_read<AllowMode>(node); }

// Filled by position, so the order must follow the members of Contact; swapping the two keys would
// go unnoticed. The note is trimmed, the name is taken as found.
Contact contact_from_name(const LookedUpName& found, std::string_view note, std::uint64_t at_ms) {
  return Contact{found.name, found.seq_id, found.signing_key, found.encryption_key, trimmed(note), at_ms};
}

// The pointer leads into the book itself and must not be used after that contact is removed.
const Contact* address_book_contact(const AddressBook& book, std::string_view name) {
  const auto it = book.contacts.find(name);
  return it == book.contacts.end() ? nullptr : &it->second;
}

// The key is copied first because the contact, name included, is then moved into the map. An
// existing contact of that name is replaced whole, with its note and added_at_ms.
void address_book_put_contact(AddressBook& book, Contact contact) {
  std::string key = contact.name;
  book.contacts.insert_or_assign(std::move(key), std::move(contact));
}

// The contact is moved out before the erase, which destroys the entry.
std::optional<Contact> address_book_remove_contact(AddressBook& book, std::string_view name) {
  const auto it = book.contacts.find(name);
  if (it == book.contacts.end()) return std::nullopt;
  Contact removed = std::move(it->second);
  book.contacts.erase(it);
  return removed;
}

// False means there is no such contact. A note of white space alone becomes empty.
bool address_book_set_note(AddressBook& book, std::string_view name, std::string_view note) {
  const auto it = book.contacts.find(name);
  if (it == book.contacts.end()) return false;
  it->second.note = trimmed(note);
  return true;
}

bool address_book_is_blocked(const AddressBook& book, std::string_view name) {
  return book.blocked.contains(trim(name));
}

// True when the name was not blocked before; blocking it again changes nothing.
bool address_book_block(AddressBook& book, std::string_view name) { return book.blocked.insert(trimmed(name)).second; }

bool address_book_unblock(AddressBook& book, std::string_view name) {
  const auto it = book.blocked.find(trim(name));
  if (it == book.blocked.end()) return false;
  book.blocked.erase(it);
  return true;
}

// True for either mode, and the blocked names are not consulted.
bool address_book_is_allowed(const AddressBook& book, std::string_view name) {
  return book.allowed.contains(trim(name));
}

// Gives the mode that was replaced, or nothing for a new entry. try_emplace leaves an existing
// entry alone, so the old mode can be read before it is overwritten: with Once stored, a call with
// Always returns Once and stores Always.
std::optional<AllowMode> address_book_allow(AddressBook& book, std::string_view name, AllowMode mode) {
  const auto [it, inserted] = book.allowed.try_emplace(trimmed(name), mode);
  if (inserted) return std::nullopt;
  const AllowMode before = it->second;
  it->second = mode;
  return before;
}

bool address_book_disallow(AddressBook& book, std::string_view name) {
  const auto it = book.allowed.find(trim(name));
  if (it == book.allowed.end()) return false;
  book.allowed.erase(it);
  return true;
}

// False both for a name without an entry and for one allowed Always.
bool address_book_has_allowance_once(const AddressBook& book, std::string_view name) {
  const auto it = book.allowed.find(trim(name));
  return it != book.allowed.end() && it->second == AllowMode::Once;
}

// Spends a Once allowance by removing it. An Always entry stays, and a second call finds nothing
// to do.
void address_book_use_allowance(AddressBook& book, std::string_view name) {
  const auto it = book.allowed.find(trim(name));
  if (it != book.allowed.end() && it->second == AllowMode::Once) book.allowed.erase(it);
}

// Following a followed channel or dropping an unknown one changes nothing; either way the list
// after the call is returned.
std::vector<std::string> address_book_set_followed(AddressBook& book, std::string_view channel, Follow follow) {
  const std::string_view name = trim(channel);
  if (follow == Follow::Yes) {
    book.followed.emplace(name);
  } else if (const auto it = book.followed.find(name); it != book.followed.end()) {
    book.followed.erase(it);
  }
  return address_book_followed(book);
}

// A copy in the set's order, unaffected by later changes to the book.
std::vector<std::string> address_book_followed(const AddressBook& book) {
  return {book.followed.begin(), book.followed.end()};
}

}  // namespace vumo::core
