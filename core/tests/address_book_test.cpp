/*
 * Tests the address book in two halves: the JSON text it is written to and read from, and the
 * operations that change it in memory. The JSON tests write through address_book_serialize, hold
 * that text against what json_write makes of json_doc, and read text back with json_from_text. The
 * operation tests start from an empty AddressBook and pass it to free functions that change it in
 * place, so the order of calls within a test matters. Checks look both at returned values and at
 * the book's own containers.
 */
#include "vumo/core/address_book.hpp"

#include <gtest/gtest.h>

namespace vumo::core {
namespace {

// Derives seq_id from the name, so contact("alice") holds "seq-alice", and two calls with equal
// arguments give equal contacts. The name is copied because it is used twice; the note is used
// once and can be moved.
Contact contact(std::string name, std::string note = "", std::uint64_t at = 1) {
  return Contact{name, "seq-" + name, "sk", std::nullopt, std::move(note), at};
}

std::string text_of(const AddressBook& book) {
  std::string out;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
  // stand in a function that returns a string. After a failure the test goes on with the text as
  // it is.
  EXPECT_TRUE(address_book_serialize(book, out));
  return out;
}

// Two routes lead to the same text, and the serializer must match the document route byte for
// byte, both in what it writes and in what it refuses.
TEST(AddressBookJson, WrittenAsTheDocumentWriterWritesIt) {
  std::vector<AddressBook> books(4);
  // A quote, a backslash, U+0001, a line break, DEL and non-ASCII letters: the characters on which
  // two JSON writers are likely to differ in escaping.
  address_book_put_contact(books[1], Contact{"a\"b\\c\u0001", "1", "k\n", std::nullopt, "\u007f é 名", 0});
  for (int i = 0; i < 300; ++i) address_book_put_contact(books[2], contact("name" + std::to_string(i), "n", i));
  address_book_block(books[2], "z\tz");
  address_book_allow(books[3], "only", AllowMode::Once);
  // c1 goes in before c0, so the two writers must also agree on the order of the entries.
  address_book_set_followed(books[3], "c1", Follow::Yes);
  address_book_set_followed(books[3], "c0", Follow::Yes);
  for (const auto& book : books) {
    // The serializer appends, so text already in the string has to stay in front of the JSON.
    std::string out = "kept:";
    ASSERT_TRUE(address_book_serialize(book, out));
    EXPECT_EQ(out, "kept:" + json_write(json_doc(book)).value());
  }

  // A text that is not UTF-8 is refused as the document writer refuses it, and nothing is left.
  const struct {
    // Filled member by member as contacts, blocked, allowed, followed. Building the aggregate
    // directly puts the bad bytes in place without going through the address book operations.
    AddressBook book;
    std::string refusal;
  } bad[] = {
      {AddressBook{{{"\xff", Contact{"ok", "1", std::nullopt, std::nullopt, "", 0}}}, {}, {}, {}},
       "a key to write is not valid UTF-8"},
      {AddressBook{{{"ok", Contact{"ok", "1", std::string("\xc3"), std::nullopt, "", 0}}}, {}, {}, {}},
       "a text to write is not valid UTF-8"},
      {AddressBook{{}, {"\xfe"}, {}, {}}, "a text to write is not valid UTF-8"},
      {AddressBook{{}, {}, {{"\xfe", AllowMode::Always}}, {}}, "a key to write is not valid UTF-8"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(json_write(json_doc(b.book)).error().message, b.refusal);
    std::string out = "kept";
    auto written = address_book_serialize(b.book, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, b.refusal);
    EXPECT_EQ(out, "kept");
  }
}

TEST(AddressBookJson, WrittenFormAndRoundTrip) {
  AddressBook empty;
  EXPECT_EQ(text_of(empty), R"({"contacts":{},"blocked":[],"allowed":{},"followed":[]})");

  AddressBook book;
  address_book_put_contact(book, Contact{"alice", "7", std::nullopt, std::nullopt, "", 5});
  // Added after alice but written first, since 'B' (0x42) sorts before 'a' (0x61). The time is
  // 2^64 - 1, which a detour through a double would round.
  address_book_put_contact(book, Contact{"Bob", "9", "bn-sig1x", "bn-enc1y", "tab\there \u00e9", 18446744073709551615u});
  address_book_block(book, "zed");
  address_book_block(book, "Abe");
  address_book_allow(book, "x", AllowMode::Once);
  address_book_allow(book, "W", AllowMode::Always);
  address_book_set_followed(book, "chan", Follow::Yes);
  const std::string text = text_of(book);
  EXPECT_EQ(text,
            R"({"contacts":{"Bob":{"name":"Bob","seq_id":"9","signing_key":"bn-sig1x","encryption_key":"bn-enc1y","note":"tab\there é","added_at_ms":18446744073709551615},)"
            R"("alice":{"name":"alice","seq_id":"7","signing_key":null,"encryption_key":null,"note":"","added_at_ms":5}},)"
            R"("blocked":["Abe","zed"],"allowed":{"W":"always","x":"once"},"followed":["chan"]})");
  auto back = json_from_text<AddressBook>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, book);
  // A null key reads back as absent, not as an empty text.
  EXPECT_FALSE(back->contacts.at("alice").signing_key);
}

TEST(AddressBookJson, ReadingForms) {
  // Missing containers are empty; the map key wins over the contact's own name; repeats.
  auto b = json_from_text<AddressBook>(
      R"({"zz":null,"contacts":{"alice":{"name":"bob","seq_id":"1","added_at_ms":2,"other":[1]},)"
      R"("k":{"name":"k","seq_id":"1","added_at_ms":1},"k":{"name":"k2","seq_id":"2","added_at_ms":3}},)"
      R"("blocked":["a","a","b"],"allowed":{"s":{"once":null},"t":"always","s":"always"}})");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->contacts.at("alice").name, "bob");
  EXPECT_EQ(b->contacts.at("alice").note, "");
  // Of two entries with the same key the later one replaces the earlier, so "k" ends with the name
  // k2. For "s" this turns once into always.
  EXPECT_EQ(b->contacts.at("k").name, "k2");
  EXPECT_EQ(b->blocked.size(), 2u);
  EXPECT_EQ(b->allowed.at("s"), AllowMode::Always);
  EXPECT_TRUE(b->followed.empty());

  // Contacts is the one container that must be present; the other three may be left out.
  auto only = json_from_text<AddressBook>(R"({"contacts":{}})");
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, AddressBook{});

  // Arrays give the fields by position. Two of the book's four elements are present here, contacts
  // and blocked, and the rest stay empty.
  auto listed = json_from_text<AddressBook>(R"([{"a":["a","1",null,"bn-enc1q","",4]},["x"]])");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->contacts.at("a").encryption_key, "bn-enc1q");
  EXPECT_TRUE(listed->blocked.contains("x"));

  auto note_missing = json_from_text<Contact>(R"(["a","1",null,null])");
  ASSERT_FALSE(note_missing);
  // Four values are given, yet the length reported is 5: the note at index 4 may be missing, so
  // the first element really lacking is added_at_ms at index 5.
  EXPECT_EQ(note_missing.error().message, "invalid length 5, expected struct Contact with 6 elements");

  for (const char* text : {R"("once")", R"({"once":null})"}) {
    auto mode = json_from_text<AllowMode>(text);
    ASSERT_TRUE(mode) << text;
    EXPECT_EQ(*mode, AllowMode::Once);
  }
}

TEST(AddressBookJson, ReadingErrors) {
  // Messages are compared in full. A missing note is accepted but a null one is refused, and 1e3
  // is refused as a floating point number although its value is whole.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({})", "missing field `contacts`"},
      {R"({"contacts":{},"contacts":{}})", "duplicate field `contacts`"},
      {R"({"contacts":{},"blocked":null})", "invalid type: null, expected a sequence"},
      {R"({"contacts":{"a":{"seq_id":"1"}}})", "missing field `name`"},
      {R"({"contacts":{"a":{"name":"a","seq_id":"1"}}})", "missing field `added_at_ms`"},
      {R"({"contacts":{"a":{"name":"a","seq_id":"1","added_at_ms":1,"note":null}}})",
       "invalid type: null, expected a string"},
      {R"({"contacts":{"a":{"name":"a","note":"x","note":"y","seq_id":"1","added_at_ms":1}}})",
       "duplicate field `note`"},
      {R"({"contacts":{"a":{"name":"a","seq_id":"1","added_at_ms":-3}}})", "invalid value: integer `-3`, expected u64"},
      {R"({"contacts":{"a":{"name":"a","seq_id":"1","added_at_ms":1e3}}})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"contacts":{"a":["a","1"]}})", "invalid length 2, expected struct Contact with 6 elements"},
      {R"({"contacts":{"a":"a"}})", "invalid type: string \"a\", expected struct Contact"},
      {R"({"contacts":{},"allowed":{"x":"sometimes"}})", "unknown variant `sometimes`, expected `once` or `always`"},
      {R"({"contacts":{},"allowed":{"x":{"never":null}}})", "unknown variant `never`, expected `once` or `always`"},
      {R"({"contacts":{},"allowed":{"x":{"once":1}}})", "invalid type: integer `1`, expected unit variant"},
      {R"([])", "invalid length 0, expected struct AddressBook with 4 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct AddressBook"},
  };
  for (const auto& c : cases) {
    auto r = json_from_text<AddressBook>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // Five elements are one more than the book has fields.
  EXPECT_FALSE(json_from_text<AddressBook>(R"([{},[],{},[],[]])"));
}

TEST(AddressBookOps, ContactsUseExactNames) {
  AddressBook book;
  // The note is trimmed when the contact is made: "  hi \n" becomes "hi".
  const Contact c = contact_from_name(LookedUpName{"alice", "12", std::nullopt, std::nullopt}, "  hi \n", 99);
  EXPECT_EQ(c, (Contact{"alice", "12", std::nullopt, std::nullopt, "hi", 99}));
  address_book_put_contact(book, c);

  // Contact operations compare names as they stand, so "alice " finds nothing, unlike the blocking
  // and allowance operations, which trim.
  EXPECT_EQ(address_book_contact(book, "alice ") , nullptr);
  EXPECT_FALSE(address_book_set_note(book, "alice ", "x"));
  EXPECT_FALSE(address_book_remove_contact(book, "alice "));
  ASSERT_NE(address_book_contact(book, "alice"), nullptr);

  // U+00A0 counts as white space here, so the note trims down to nothing.
  EXPECT_TRUE(address_book_set_note(book, "alice", " \u00a0\t"));
  EXPECT_EQ(address_book_contact(book, "alice")->note, "");

  // Putting a contact under a name in use replaces the whole entry: seq_id goes from "12" to
  // "seq-alice" too.
  address_book_put_contact(book, contact("alice", "new note", 7));
  EXPECT_EQ(*address_book_contact(book, "alice"), contact("alice", "new note", 7));
  auto removed = address_book_remove_contact(book, "alice");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->note, "new note");
  EXPECT_TRUE(book.contacts.empty());
}

TEST(AddressBookOps, BlockingTrims) {
  AddressBook book;
  EXPECT_TRUE(address_book_block(book, "  mallory\t"));
  EXPECT_TRUE(book.blocked.contains("mallory"));
  EXPECT_TRUE(address_book_is_blocked(book, "mallory"));
  EXPECT_TRUE(address_book_is_blocked(book, " mallory "));
  // The result tells whether the set changed, so blocking a blocked name gives false.
  EXPECT_FALSE(address_book_block(book, "mallory"));
  EXPECT_FALSE(address_book_unblock(book, "eve"));
  EXPECT_TRUE(address_book_unblock(book, "mallory\u3000"));
  EXPECT_FALSE(address_book_is_blocked(book, "mallory"));
}

TEST(AddressBookOps, AllowanceLifecycle) {
  AddressBook book;
  EXPECT_FALSE(address_book_disallow(book, "s"));
  // Using an allowance that does not exist must not create an entry.
  address_book_use_allowance(book, "s");
  EXPECT_TRUE(book.allowed.empty());

  EXPECT_FALSE(address_book_has_allowance_once(book, "s"));
  // The result is the mode held before the call, empty when there was none.
  EXPECT_EQ(address_book_allow(book, " s ", AllowMode::Once), std::nullopt);
  EXPECT_TRUE(address_book_is_allowed(book, "s"));
  EXPECT_TRUE(address_book_has_allowance_once(book, "s\t"));
  // Use removes a Once entry, while an Always entry survives the three uses further down.
  address_book_use_allowance(book, "s ");
  EXPECT_FALSE(address_book_is_allowed(book, "s"));
  EXPECT_FALSE(address_book_has_allowance_once(book, "s"));

  address_book_allow(book, "s", AllowMode::Once);
  EXPECT_EQ(address_book_allow(book, "s", AllowMode::Always), AllowMode::Once);
  EXPECT_FALSE(address_book_has_allowance_once(book, "s"));  // nothing to use up
  for (int i = 0; i < 3; ++i) address_book_use_allowance(book, "s");
  EXPECT_EQ(book.allowed.at("s"), AllowMode::Always);
  EXPECT_TRUE(address_book_disallow(book, "s"));
  EXPECT_FALSE(address_book_is_allowed(book, "s"));
}

TEST(AddressBookOps, Following) {
  AddressBook book;
  EXPECT_TRUE(address_book_followed(book).empty());
  address_book_set_followed(book, "alpha", Follow::Yes);
  address_book_set_followed(book, " alpha ", Follow::Yes);
  auto list = address_book_set_followed(book, "Zeta", Follow::Yes);
  // alpha was followed twice, the second time with spaces around it, and is listed once. Zeta
  // comes first because 'Z' (0x5A) sorts before 'a' (0x61).
  EXPECT_EQ(list, (std::vector<std::string>{"Zeta", "alpha"}));
  EXPECT_EQ(address_book_set_followed(book, "nope", Follow::No), list);
  EXPECT_EQ(address_book_set_followed(book, "Zeta\n", Follow::No), (std::vector<std::string>{"alpha"}));
}

}  // namespace
}  // namespace vumo::core
