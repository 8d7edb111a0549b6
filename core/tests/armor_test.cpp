/*
 * Checks the text form of the notepad's blocks, from writing to tolerant reading to error texts.
 * Writers turn a block struct into BEGIN and END lines with headers and a wrapped body;
 * armor_parse turns the first block of a text back into a variant, armor_kind tells which kind it
 * is, and armor_normalize lists the blocks in the text one by one. File signatures go through a
 * writer and a reader of their own. The tests are largely tables of input and exact outcome, and
 * the marker lines are spelled out so that a change of format shows up.
 */
#include "vumo/core/armor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vumo/core/notepad_error.hpp"

namespace {

using namespace vumo::core;

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. Turning "\n" into "\r\n" would otherwise find the
  // line break it has just written and run without end. The text to replace must not be empty,
  // since that is found at every position.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// 64 characters, one full body line, so adding a single character forces a second line.
const std::string kBody64 = repeat("ABCDEFGH", 8);

// ---------------------------------------------------------------- writers

TEST(ArmorWrite, EveryWriterIsByteExact) {
  // The body is 65 characters and wraps into a full line and a lone "Z".
  SealedBlock sealed{"alice", "rk", 0, 12, "eph", "pre", kBody64 + "Z"};
  // Absent optional values leave out their header lines altogether. pn is 2^32 - 1, the largest
  // value the field takes.
  SealedBlock sealed_bare{std::nullopt, "rk", 4294967295u, 1, std::nullopt, std::nullopt, "QUJD"};
  // A value that is present but empty still gets its line, written as "To: " with nothing behind
  // the space.
  SealedBlock sealed_empty_to{"", "rk", 1, 2, std::nullopt, "", "QUJD"};
  EncryptedBlock encrypted{"bob", "enc-key", "Y2lwaGVy"};
  PasswordBlock password{"c2JsnDOngXMyZKg1d5YikY==", "bm1rZ9Nue16mVN5wfaPikt7aD0Gmn82g", 65536, 3, 1, "Ym9keQ=="};
  // The lines starting with '-' are written with "- " in front, so "- already" becomes "- -
  // already" and a lone "-" becomes "- -". Other lines, the empty one included, stay as they are.
  SignedBlock signed_block{"hello\n-dash\n- already\n-\n\nend", "carol", "svk", kBody64};
  SignedBlock signed_no_signer{"", std::nullopt, "svk", "c2ln"};
  FileSignatureBlock file{"dave", "svk", "report.pdf", 18446744073709551615ull, "ab12", "c2ln"};
  // The file name is a plain string, so its line is written even when empty, while the absent
  // signer leaves no line.
  FileSignatureBlock file_bare{std::nullopt, "svk", "", 0, "ab12", "c2ln"};

  struct Case {
    // Filled when the table is built, so the writers have run before the loop compares anything.
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {armor_sealed_message(sealed),
       "-----BEGIN BITNAMES SEALED MESSAGE-----\nTo: alice\nRatchet: rk\nPN: 0\nN: 12\nEphemeral: eph\nPrekey: pre\n\n" +
           kBody64 + "\nZ\n-----END BITNAMES SEALED MESSAGE-----"},
      {armor_sealed_message(sealed_bare),
       "-----BEGIN BITNAMES SEALED MESSAGE-----\nRatchet: rk\nPN: 4294967295\nN: 1\n\nQUJD\n"
       "-----END BITNAMES SEALED MESSAGE-----"},
      {armor_sealed_message(sealed_empty_to),
       "-----BEGIN BITNAMES SEALED MESSAGE-----\nTo: \nRatchet: rk\nPN: 1\nN: 2\nPrekey: \n\nQUJD\n"
       "-----END BITNAMES SEALED MESSAGE-----"},
      {armor_encrypted_message(encrypted),
       "-----BEGIN BITNAMES ENCRYPTED MESSAGE-----\nTo: bob\nKey: enc-key\n\nY2lwaGVy\n"
       "-----END BITNAMES ENCRYPTED MESSAGE-----"},
      {armor_password_message(password),
       "-----BEGIN BITNAMES PASSWORD MESSAGE-----\nKDF: argon2id\nSalt: c2JsnDOngXMyZKg1d5YikY==\n"
       "Nonce: bm1rZ9Nue16mVN5wfaPikt7aD0Gmn82g\nParams: m=65536,t=3,p=1\n\nYm9keQ==\n"
       "-----END BITNAMES PASSWORD MESSAGE-----"},
      {armor_signed_message(signed_block),
       "-----BEGIN BITNAMES SIGNED MESSAGE-----\n\nhello\n- -dash\n- - already\n- -\n\nend\n"
       "-----BEGIN BITNAMES SIGNATURE-----\nSigner: carol\nKey: svk\n\n" +
           kBody64 + "\n-----END BITNAMES SIGNATURE-----"},
      {armor_signed_message(signed_no_signer),
       "-----BEGIN BITNAMES SIGNED MESSAGE-----\n\n\n-----BEGIN BITNAMES SIGNATURE-----\nKey: svk\n\nc2ln\n"
       "-----END BITNAMES SIGNATURE-----"},
      {armor_file_signature(file),
       "-----BEGIN BITNAMES FILE SIGNATURE-----\nSigner: dave\nKey: svk\nFile: report.pdf\n"
       "Size: 18446744073709551615\nBLAKE3: ab12\n\nc2ln\n-----END BITNAMES FILE SIGNATURE-----"},
      {armor_file_signature(file_bare),
       "-----BEGIN BITNAMES FILE SIGNATURE-----\nKey: svk\nFile: \nSize: 0\nBLAKE3: ab12\n\nc2ln\n"
       "-----END BITNAMES FILE SIGNATURE-----"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.written, c.expected);
    // Blocks end at the END marker without a line break, so code that joins blocks has to add its
    // own.
    EXPECT_NE(c.written.back(), '\n');
  }
}

TEST(ArmorWrite, BodyLinesHoldSixtyFourScalarValues) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string body;
    std::string lines;  // what stands between the empty line and the END line
  };
  // 192 characters give three full lines and no empty fourth one; an empty body gives no line, and
  // the END marker follows the empty line directly.
  const Case cases[] = {
      {"", ""},
      {"A", "A\n"},
      {kBody64, kBody64 + "\n"},
      {kBody64 + "B", kBody64 + "\nB\n"},
      {kBody64 + kBody64 + kBody64, kBody64 + "\n" + kBody64 + "\n" + kBody64 + "\n"},
      // Characters, not bytes: 65 two-byte characters still make 64 + 1.
      {repeat(e_acute, 65), repeat(e_acute, 64) + "\n" + e_acute + "\n"},
  };
  for (const Case& c : cases) {
    // The recipient is absent, which leaves Key as the single header before the body.
    const std::string text = armor_encrypted_message({std::nullopt, "k", c.body});
    EXPECT_EQ(text, "-----BEGIN BITNAMES ENCRYPTED MESSAGE-----\nKey: k\n\n" + c.lines +
                        "-----END BITNAMES ENCRYPTED MESSAGE-----");
  }
  // The reader refuses what an empty body writes.
  EXPECT_EQ(armor_parse(armor_encrypted_message({std::nullopt, "k", ""})).error(),
            ArmorError::missing_field("encrypted message", "ciphertext"));
}

// ---------------------------------------------------------------- round trips and tolerant reading

std::vector<ArmorBlock> sample_blocks() {
  // The samples hold what a reader could trip over: a header value with colons, a body ending in
  // "+/==", a clear text that contains a SIGNATURE marker and an indented line, and an empty clear
  // text. File signatures have their own reader and are tested apart.
  return {
      SealedBlock{"alice", "rk", 7, 8, "eph", "pre", kBody64 + kBody64 + "xyz"},
      SealedBlock{std::nullopt, "r:k:with:colons", 0, 0, std::nullopt, std::nullopt, "QUJD"},
      EncryptedBlock{"bob", "bn-enc1key", "Y2lwaGVydGV4dA=="},
      EncryptedBlock{std::nullopt, "bn-enc1key", kBody64 + "+/=="},
      PasswordBlock{"c2FsdA==", "bm9uY2U=", 65536, 3, 1, kBody64 + "ZQ=="},
      SignedBlock{"line one\n-----BEGIN BITNAMES SIGNATURE-----\n- x\n  indented\n\nlast", "carol", "svk", kBody64},
      SignedBlock{"", std::nullopt, "svk", "c2ln"},
  };
}

TEST(ArmorRead, WhatTheWritersWriteReadsBack) {
  for (const ArmorBlock& block : sample_blocks()) {
    // The return type is stated so that the branches agree on std::string. The last branch takes
    // what the first three leave, so a further block type in the variant would land in
    // armor_signed_message.
    const std::string text = std::visit(
        [](const auto& b) -> std::string {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, SealedBlock>) return armor_sealed_message(b);
          else if constexpr (std::is_same_v<T, EncryptedBlock>) return armor_encrypted_message(b);
          else if constexpr (std::is_same_v<T, PasswordBlock>) return armor_password_message(b);
          else return armor_signed_message(b);
        },
        block);
    auto parsed = armor_parse(text);
    ASSERT_TRUE(parsed) << text << "\n" << parsed.error().display();
    EXPECT_EQ(*parsed, block) << text;
    // The kind found by searching the text must agree with the kind of the block it was written
    // from.
    EXPECT_EQ(armor_kind(text), armor_block_kind(block));
    // A block as the writer makes it is already in normal form, so it comes back unchanged as the
    // one entry of the list.
    ASSERT_EQ(armor_normalize(text), std::vector<std::string>{text});
  }
  const FileSignatureBlock file{"dave", "svk", "a b.txt", 1234, "ab12", kBody64 + "x"};
  EXPECT_EQ(armor_read_file_signature(armor_file_signature(file)), file);

  // A file's name may hold line breaks and other control characters; the block still reads back.
  const std::pair<std::string, std::string> names[] = {
      {"two\nlines.txt", "two_lines.txt"}, {"cr\rlf\r\n.txt", "cr_lf__.txt"}, {"bell\x07" "del\x7F", "bell_del_"}};
  // After writing and reading, one '_' stands for one control character: "cr\rlf\r\n.txt" comes
  // back as "cr_lf__.txt", with two for the CR LF pair. Without this a line break would split the
  // File header into two lines.
  for (const auto& [name, recorded] : names) {
    FileSignatureBlock odd = file;
    odd.file = name;
    auto read = armor_read_file_signature(armor_file_signature(odd));
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().display();
    odd.file = recorded;
    EXPECT_EQ(*read, odd);
  }
}

TEST(ArmorRead, PastedVariantsReadLikeTheBareBlock) {
  // Leaves the ephemeral key absent, so the variants also show that an optional header may be
  // missing.
  const SealedBlock block{"alice", "rk", 7, 8, std::nullopt, "pre", kBody64 + kBody64 + "xyz"};
  const std::string bare = armor_sealed_message(block);
  // Written by hand because the writer wraps at 64 characters and this variant needs shorter body
  // lines. The headers must therefore stay in step with the block above.
  std::string body_rewrapped = "-----BEGIN BITNAMES SEALED MESSAGE-----\nTo: alice\nRatchet: rk\nPN: 7\nN: 8\n"
                               "Prekey: pre\n\n";
  const std::string body = block.ciphertext;
  // The 131 characters of the body make thirteen lines of ten and a last one of a single
  // character; substr stops at the end of the text by itself.
  for (std::size_t i = 0; i < body.size(); i += 10) body_rewrapped += body.substr(i, 10) + "\n";
  body_rewrapped += kSealedEnd;

  // The BEGIN marker may stand in the middle of a line, behind "> " or other words, and text after
  // it on its line is skipped. Line ends may be LF, CR LF or a lone CR, and body lines may have
  // any width.
  const std::string variants[] = {
      bare,
      "> " + bare,
      "Here it is: " + bare + "\nthanks, see you",
      "-----BEGIN BITNAMES SEALED MESSAGE----- trailing junk\n" + bare.substr(kSealedBegin.size() + 1),
      replace_all(bare, "\n", "\r\n"),
      replace_all(bare, "\n", "\r"),
      body_rewrapped,
      // White space inside and around body lines, indented lines, a trailing-space END line.
      replace_all(replace_all(body_rewrapped, "\n", "  \n\t "), "ABCD", "AB \tCD") + "   \nafter",
      // Header names in any case, spaces around the colon.
      replace_all(replace_all(replace_all(bare, "To: ", "TO :  "), "Ratchet: ", "rAtChEt\t:\t"), "PN: ", "pn :"),
      // Text and other kinds of marker-less blocks before.
      "-----BEGIN BITNAMES FILE SIGNATURE-----\nKey: x\n" + bare,
  };
  for (const std::string& v : variants) {
    auto parsed = armor_parse(v);
    ASSERT_TRUE(parsed) << v << "\n" << parsed.error().display();
    // Comparing whole blocks shows that no stray text got into a header value or the body.
    EXPECT_EQ(std::get<SealedBlock>(*parsed), block) << v;
  }
}

TEST(ArmorRead, HeaderRules) {
  // The headers passed in must end with a line break, so that the one added here forms the empty
  // line that ends the header area.
  const auto parse_encrypted = [](const std::string& headers) {
    return armor_parse("-----BEGIN BITNAMES ENCRYPTED MESSAGE-----\n" + headers +
                       "\nQUJD\n-----END BITNAMES ENCRYPTED MESSAGE-----");
  };
  // An empty value counts as absent; the first matching line wins, even when it is empty.
  auto a = parse_encrypted("To: \nKey: k\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<EncryptedBlock>(*a).to, std::nullopt);
  auto b = parse_encrypted("Key: first\nkey: second\nTo: x\nTO: y\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<EncryptedBlock>(*b).key, "first");
  EXPECT_EQ(std::get<EncryptedBlock>(*b).to, "x");
  EXPECT_EQ(parse_encrypted("Key:\nKey: later\n").error(), ArmorError::missing_header("encrypted message", "Key"));
  // Unknown headers are ignored; values keep their inner colons and spaces.
  auto c = parse_encrypted("Comment: a: b  c\nKey:  k:1 2  \n");
  ASSERT_TRUE(c);
  // The value is trimmed at its ends, while the colon and the space inside it stay.
  EXPECT_EQ(std::get<EncryptedBlock>(*c).key, "k:1 2");
  // A header-looking line after the empty line is body text.
  auto d = armor_parse("-----BEGIN BITNAMES ENCRYPTED MESSAGE-----\nKey: k\n\nTo: x\nQUJD\n"
                       "-----END BITNAMES ENCRYPTED MESSAGE-----");
  ASSERT_TRUE(d);
  // The reader does not check that the body is base64. It drops white space and joins the lines,
  // so "To: x" and "QUJD" become "To:xQUJD".
  EXPECT_EQ(std::get<EncryptedBlock>(*d).ciphertext, "To:xQUJD");
  EXPECT_EQ(std::get<EncryptedBlock>(*d).to, std::nullopt);
}

TEST(ArmorRead, NumbersAndParams) {
  // Puts the text into the PN line of an otherwise complete block, so the outcome depends on that
  // number alone.
  const auto sealed_pn = [](std::string_view pn) {
    return armor_parse("-----BEGIN BITNAMES SEALED MESSAGE-----\nRatchet: r\nPN: " + std::string(pn) +
                       "\nN: 1\n\nQUJD\n-----END BITNAMES SEALED MESSAGE-----");
  };
  // One leading '+' and leading zeros are accepted; a sign alone, two signs or a minus are refused
  // in the list below.
  EXPECT_EQ(std::get<SealedBlock>(*sealed_pn("+7")).pn, 7u);
  EXPECT_EQ(std::get<SealedBlock>(*sealed_pn("007")).pn, 7u);
  // 4294967295 is 2^32 - 1, the largest that fits. One more is reported as malformed instead of
  // wrapping round to 0.
  EXPECT_EQ(std::get<SealedBlock>(*sealed_pn("4294967295")).pn, 4294967295u);
  for (std::string_view bad : {"-1", "4294967296", "7x", "+", "++7", "1 2", "0x10", "99999999999999999999"})
    EXPECT_EQ(sealed_pn(bad).error(), ArmorError::malformed_header("PN")) << bad;
  // An empty value counts as absent, so the error is a missing header and not a malformed one.
  EXPECT_EQ(sealed_pn("").error(), ArmorError::missing_header("sealed message", "PN"));

  const auto password = [](std::string_view params, bool salt_and_nonce = true) {
    // The KDF value is not checked on reading: "whatever" still gives a block.
    std::string text = "-----BEGIN BITNAMES PASSWORD MESSAGE-----\nKDF: whatever\n";
    if (salt_and_nonce) text += "Salt: s\nNonce: n\n";
    text += "Params: " + std::string(params) + "\n\nQUJD\n-----END BITNAMES PASSWORD MESSAGE-----";
    return armor_parse(text);
  };
  struct Good {
    std::string_view params;
    std::uint32_t m, t, p;
  };
  // Entries are split at commas and trimmed outside. Unknown names are passed over if their value
  // is a number, and "M" and "m " count as unknown because names must match exactly. Of two m
  // entries the later wins, giving 16, whereas with repeated headers the first wins.
  for (const Good& g : std::initializer_list<Good>{
           {"m=65536,t=3,p=1", 65536, 3, 1},
           {" m=8 , t=1 ,p=+2 ", 8, 1, 2},
           {"x=5,mem=7,m=8,t=1,p=1", 8, 1, 1},
           {"m=8,t=1,p=1,m=16", 16, 1, 1},
           {"M=9,m=8,t=1,p=1", 8, 1, 1},
           {"m =99,m=8,t=1,p=1", 8, 1, 1},
       }) {
    auto r = password(g.params);
    ASSERT_TRUE(r) << g.params << ": " << r.error().display();
    const auto& b = std::get<PasswordBlock>(*r);
    EXPECT_EQ(std::tuple(b.m, b.t, b.p), std::tuple(g.m, g.t, g.p)) << g.params;
  }
  // A trailing comma leaves an empty entry, which is refused. Space behind '=' spoils the number,
  // "x=abc" fails although the name is unknown, and with "m =8" no m is left to find.
  for (std::string_view bad : {"m=8,t=1,p=1,", "m=8,t=1", "m=8;t=1;p=1", "m= 8,t=1,p=1", "m =8,t=1,p=1",
                               "x=abc,m=8,t=1,p=1", "m=8,t=1,p=-1", "m=4294967296,t=1,p=1", "=,m=8,t=1,p=1"})
    EXPECT_EQ(password(bad).error(), ArmorError::malformed_header("Params")) << bad;
  // A missing parameter is reported only once "Salt" and "Nonce" were found.
  EXPECT_EQ(password("m=8,t=1", false).error(), ArmorError::missing_header("password message", "Salt"));
  // The trailing comma makes the text itself unreadable. That is found before Salt is looked for,
  // so the error names Params although Salt is missing as well.
  EXPECT_EQ(password("m=8,t=1,", false).error(), ArmorError::malformed_header("Params"));
  // With Salt and Nonce present and no Params line at all, the error is a missing header.
  EXPECT_EQ(armor_parse("-----BEGIN BITNAMES PASSWORD MESSAGE-----\nSalt: s\nNonce: n\n\nQUJD\n"
                        "-----END BITNAMES PASSWORD MESSAGE-----")
                .error(),
            ArmorError::missing_header("password message", "Params"));
}

// Many of these texts have more than one thing wrong, so the table fixes which error is reported
// first. Code that shows these errors to a user depends on that order.
TEST(ArmorRead, FailuresInTheirOrder) {
  struct Case {
    std::string text;
    ArmorError error;
  };
  // The openings end with a line break and the END markers do not, so a case can put them together
  // with just the lines between them.
  const std::string enc = "-----BEGIN BITNAMES ENCRYPTED MESSAGE-----\n";
  const std::string enc_end = "-----END BITNAMES ENCRYPTED MESSAGE-----";
  const std::string seal = "-----BEGIN BITNAMES SEALED MESSAGE-----\n";
  const std::string seal_end = "-----END BITNAMES SEALED MESSAGE-----";
  const std::string pw = "-----BEGIN BITNAMES PASSWORD MESSAGE-----\n";
  const std::string pw_end = "-----END BITNAMES PASSWORD MESSAGE-----";
  const std::string sig = "-----BEGIN BITNAMES SIGNED MESSAGE-----\n";
  // The SIGNATURE marker does not start a block of its own. It counts as the middle part of a
  // signed message.
  const std::string sig_begin = "-----BEGIN BITNAMES SIGNATURE-----\n";
  const std::string sig_end = "-----END BITNAMES SIGNATURE-----";
  // A sealed block with neither ciphertext nor Ratchet reports the ciphertext, while an encrypted
  // one lacking both reports Key. PN is looked up before N, so a missing PN hides the unreadable
  // "N: x". An END marker with "> " before it or with its first dash cut off does not close the
  // block, and an indented SIGNATURE marker does not end the clear text.
  const Case cases[] = {
      {"", ArmorError::nothing_found()},
      {"just some text -----BEGIN BITNAMES SIGNATURE-----", ArmorError::nothing_found()},
      {"-----BEGIN BITNAMES FILE SIGNATURE-----\nKey: k\nSize: 1\nBLAKE3: b\n\nc2ln\n"
       "-----END BITNAMES FILE SIGNATURE-----",
       ArmorError::nothing_found()},
      // The header is tested before the body, for ENCRYPTED only.
      {enc + "Key: k\n\n" + enc_end, ArmorError::missing_field("encrypted message", "ciphertext")},
      {enc + "To: x\n\n" + enc_end, ArmorError::missing_header("encrypted message", "Key")},
      {enc + enc_end, ArmorError::missing_header("encrypted message", "Key")},
      {seal + "To: x\n\n" + seal_end, ArmorError::missing_field("sealed message", "ciphertext")},
      {seal + "Ratchet: \nPN: 1\nN: 1\n\nQUJD\n" + seal_end, ArmorError::missing_header("sealed message", "Ratchet")},
      {seal + "Ratchet: r\nPN: 1\n\nQUJD\n" + seal_end, ArmorError::missing_header("sealed message", "N")},
      {seal + "Ratchet: r\nN: x\n\nQUJD\n" + seal_end, ArmorError::missing_header("sealed message", "PN")},
      {pw + "Salt: s\nNonce: n\nParams: m=8,t=1,p=1\n\n" + pw_end,
       ArmorError::missing_field("password message", "ciphertext")},
      {pw + "Salt: s\nParams: m=8,t=1,p=1\n\nQUJD\n" + pw_end, ArmorError::missing_header("password message", "Nonce")},
      // Lines without ":" in the header area; lines that run out.
      {enc + "Key: k\nnot a header  \n\nQUJD\n" + enc_end, ArmorError::malformed_header("not a header")},
      {enc + "Key: k\n\nQUJD\n", ArmorError::incomplete("encrypted message", enc_end)},
      {"-----BEGIN BITNAMES ENCRYPTED MESSAGE-----", ArmorError::incomplete("encrypted message", enc_end)},
      {enc + "Key: k\n\nQUJD\n> " + enc_end, ArmorError::incomplete("encrypted message", enc_end)},
      {enc + "Key: k\n\nQUJD\n" + enc_end.substr(1), ArmorError::incomplete("encrypted message", enc_end)},
      {seal + "Ratchet: r\n", ArmorError::incomplete("sealed message", seal_end)},
      // SIGNED MESSAGE: the clear text needs its empty line and the SIGNATURE marker line.
      {sig + "Hash: x\nhello\n" + sig_begin + "Key: k\n\nc2ln\n" + sig_end,
       ArmorError::incomplete("signed message", "-----BEGIN BITNAMES SIGNATURE-----")},
      {sig + "\nhello\n" + sig_end, ArmorError::incomplete("signed message", "-----BEGIN BITNAMES SIGNATURE-----")},
      {sig + "\nhello\n  " + sig_begin + "Key: k\n\nc2ln\n" + sig_end,
       ArmorError::incomplete("signed message", "-----BEGIN BITNAMES SIGNATURE-----")},
      {sig + "\nhello\n" + sig_begin + "Signer: s\n\nc2ln\n" + sig_end, ArmorError::missing_header("signature", "Key")},
      {sig + "\nhello\n" + sig_begin + "Key: k\n\n" + sig_end, ArmorError::missing_field("signature", "signature data")},
      {sig + "\nhello\n" + sig_begin + "Key: k\n\nc2ln\n", ArmorError::incomplete("signature", sig_end)},
      {sig + "\nhello\n" + sig_begin + "Key k\n\nc2ln\n" + sig_end, ArmorError::malformed_header("Key k")},
  };
  for (const Case& c : cases) {
    auto r = armor_parse(c.text);
    // Fatal, because reading the error of a result that holds a block would not be valid.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text << "\ngot: " << r.error().display();
  }
}

TEST(ArmorRead, FileSignatures) {
  const std::string begin = "-----BEGIN BITNAMES FILE SIGNATURE-----\n";
  const std::string end = "-----END BITNAMES FILE SIGNATURE-----";
  // Several allowances at once: text around the block, header names in lower case, a leading '+'
  // and a body split over two lines. The absent Signer reads as no value and the absent File as an
  // empty name.
  auto ok = armor_read_file_signature("x " + begin + "key: k\nsize: +42\nblake3: b3\n\nc2\nln\n" + end + " ");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, (FileSignatureBlock{std::nullopt, "k", "", 42, "b3", "c2ln"}));

  struct Case {
    std::string text;
    ArmorError error;
  };
  // 18446744073709551616 is 2^64, one more than the size field can hold. The signature data is
  // tested before the headers, so a block that lacks the data, Key and BLAKE3 reports the data.
  const Case cases[] = {
      {armor_encrypted_message({std::nullopt, "k", "QUJD"}), ArmorError::nothing_found()},
      {begin + "Key: k\nBLAKE3: b\n\nc2ln\n" + end, ArmorError::missing_header("file signature", "Size")},
      {begin + "Key: k\nSize: 1k\nBLAKE3: b\n\nc2ln\n" + end, ArmorError::malformed_header("Size")},
      {begin + "Key: k\nSize: 18446744073709551616\nBLAKE3: b\n\nc2ln\n" + end, ArmorError::malformed_header("Size")},
      {begin + "Size: 1\n\n" + end, ArmorError::missing_field("file signature", "signature data")},
      {begin + "Size: 1\nBLAKE3: b\n\nc2ln\n" + end, ArmorError::missing_header("file signature", "Key")},
      {begin + "Size: 1\nKey: k\n\nc2ln\n" + end, ArmorError::missing_header("file signature", "BLAKE3")},
      {begin + "Size: 1\nKey: k\n\nc2ln\n", ArmorError::incomplete("file signature", end)},
  };
  // An encrypted block counts as nothing found here, just as armor_parse does not find file
  // signatures.
  for (const Case& c : cases) EXPECT_EQ(armor_read_file_signature(c.text).error(), c.error) << c.text;
}

// ---------------------------------------------------------------- signed clear text

TEST(ArmorSigned, DashEscapingRoundTrips) {
  struct Case {
    std::string text;
    std::string written_lines;  // the clear-text lines as written
  };
  // The first character of a line decides, so a dash further inside gets no prefix. Because a line
  // that already starts with "- " is given another, reading can take off exactly one prefix and
  // get the original back.
  const Case cases[] = {
      {"-leading dash", "- -leading dash\n"},
      {"- already escaped", "- - already escaped\n"},
      {"-", "- -\n"},
      {"--", "- --\n"},
      {"-----END BITNAMES SIGNATURE-----", "- -----END BITNAMES SIGNATURE-----\n"},
      {"a\n\n-b\nc", "a\n\n- -b\nc\n"},
      {"no dash - inside", "no dash - inside\n"},
  };
  for (const Case& c : cases) {
    const std::string text = armor_signed_message({c.text, std::nullopt, "k", "c2ln"});
    EXPECT_EQ(text, "-----BEGIN BITNAMES SIGNED MESSAGE-----\n\n" + c.written_lines +
                        "-----BEGIN BITNAMES SIGNATURE-----\nKey: k\n\nc2ln\n-----END BITNAMES SIGNATURE-----");
    auto parsed = armor_parse(text);
    ASSERT_TRUE(parsed) << text;
    // Reading takes off the prefix the writer put on, so the signed text comes back exactly.
    EXPECT_EQ(std::get<SignedBlock>(*parsed).text, c.text);
  }
  // A two-byte "- " line loses both characters; a lone "-" line that came unescaped stays.
  auto r = armor_parse("-----BEGIN BITNAMES SIGNED MESSAGE-----\nHash: ignored\n\n- \n-\n- x\n"
                       "-----BEGIN BITNAMES SIGNATURE-----  \nKey: k\n\nc2ln\n-----END BITNAMES SIGNATURE-----");
  ASSERT_TRUE(r) << r.error().display();
  // Line by line, "- " becomes empty, "-" stays and "- x" becomes "x". The Hash line stands above
  // the empty line and so does not belong to the text.
  EXPECT_EQ(std::get<SignedBlock>(*r).text, "\n-\nx");
}

TEST(ArmorSigned, CanonicalBody) {
  struct Case {
    std::string in, out;
  };
  // The first text has its CR LF turned into LF, the blanks at its line ends removed and its last
  // empty lines dropped. In "a\rb\r\n\rc" the lone CRs are line ends as well, which leaves an
  // empty line between b and c. Spaces at the start of a line, empty lines in the middle and a
  // no-break space are kept.
  const Case cases[] = {
      {"hello  \r\nworld\t \r\n\r\n\r\n", "hello\nworld"},
      {"a\rb\r\n\rc", "a\nb\n\nc"},
      {"  indented stays\n\n\nmid blank lines stay\n", "  indented stays\n\n\nmid blank lines stay"},
      {"nbsp stays\xC2\xA0", "nbsp stays\xC2\xA0"},
      {"\n\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(armor_signed_body(c.in), c.out);
    // A canonical text must pass through unchanged, so applying the function a second time does no
    // harm.
    EXPECT_EQ(armor_signed_body(c.out), c.out);
  }
  // A pasted block with trailing blanks, CR LF and trailing empty lines reads back canonical.
  const std::string pasted =
      "-----BEGIN BITNAMES SIGNED MESSAGE-----\r\n\r\nhello \t\r\n- -dash\t\r\n\r\n\r\n"
      "-----BEGIN BITNAMES SIGNATURE-----\r\nSigner: s\r\nKey: k\r\n\r\nc2ln\r\n-----END BITNAMES SIGNATURE-----\r\n";
  auto r = armor_parse(pasted);
  ASSERT_TRUE(r);
  // The second line loses both its "- " prefix and the tab at its end, and the two empty lines
  // before the marker are gone.
  EXPECT_EQ(std::get<SignedBlock>(*r), (SignedBlock{"hello\n-dash", "s", "k", "c2ln"}));
}

// ---------------------------------------------------------------- finding and listing blocks

TEST(ArmorFind, EarliestKindAndNormalizedList) {
  // One block of each kind that armor_parse reads, with short bodies, so the expected lists can be
  // made of the same strings.
  const std::string encrypted = armor_encrypted_message({"bob", "k", "QUJD"});
  const std::string signed_text = armor_signed_message({"hi", std::nullopt, "k", "c2ln"});
  const std::string password = armor_password_message({"s", "n", 8, 1, 1, "QUJD"});
  const std::string sealed = armor_sealed_message({std::nullopt, "r", 1, 2, std::nullopt, std::nullopt, "QUJD"});

  const std::string both = "first:\n" + encrypted + "\nthen:\n" + signed_text + "\nbye";
  // The kind whose BEGIN marker stands earliest in the text decides, as the sealed and password
  // pair below shows by swapping places.
  EXPECT_EQ(armor_kind(both), ArmorKind::Encrypted);
  ASSERT_TRUE(armor_parse(both));
  EXPECT_TRUE(std::holds_alternative<EncryptedBlock>(*armor_parse(both)));
  EXPECT_EQ(armor_normalize(both), (std::vector<std::string>{encrypted, signed_text}));
  // The listed blocks have LF line ends even when the text had CR LF, so the result equals what
  // the writers made.
  EXPECT_EQ(armor_normalize(replace_all(both, "\n", "\r\n")), (std::vector<std::string>{encrypted, signed_text}));

  EXPECT_EQ(armor_kind(sealed + password), ArmorKind::Sealed);
  EXPECT_EQ(armor_kind("x" + password + sealed), ArmorKind::Password);
  // No line break is needed between blocks: the dashes of one END marker may run straight into
  // those of the next BEGIN. The same block twice is listed twice.
  EXPECT_EQ(armor_normalize(sealed + password + sealed),
            (std::vector<std::string>{sealed, password, sealed}));
  std::string many;
  std::vector<std::string> expected;
  // The four kinds take turns, 75 of each, and the "> " in front of a block must not show up in
  // its listed form.
  for (int i = 0; i < 300; ++i) {
    const std::string& b = i % 4 == 0 ? sealed : i % 4 == 1 ? password : i % 4 == 2 ? encrypted : signed_text;
    many += "> " + b + "\n";
    expected.push_back(b);
  }
  EXPECT_EQ(armor_normalize(many), expected);
  EXPECT_EQ(armor_kind("nothing here"), std::nullopt);
  EXPECT_EQ(armor_kind(armor_file_signature({std::nullopt, "k", "f", 1, "b", "c2ln"})), std::nullopt);
  // A SIGNATURE marker without a signed message before it starts no block.
  EXPECT_EQ(armor_kind(std::string(kSignatureBegin)), std::nullopt);
  EXPECT_TRUE(armor_normalize("").empty());

  // A first block without its END line stops the listing, even before a complete block.
  const std::string broken = encrypted.substr(0, encrypted.size() - kEncryptedEnd.size());
  EXPECT_TRUE(armor_normalize(broken + "\n" + signed_text).empty());
  // What came before the unfinished block is kept, while the complete password block behind it is
  // not reached.
  EXPECT_EQ(armor_normalize(signed_text + broken + password), std::vector<std::string>{signed_text});

  // Blocks quoted inside a signed clear text belong to it; a dash-escaped END line inside the clear
  // text is still an END line to the substring search.
  const std::string nested = armor_signed_message({encrypted, std::nullopt, "k", "c2ln"});
  EXPECT_EQ(armor_kind(nested), ArmorKind::Signed);
  EXPECT_EQ(armor_normalize(nested), std::vector<std::string>{nested});
  const std::string quoting = armor_signed_message({"see:\n-----END BITNAMES SIGNATURE-----\nmore", std::nullopt,
                                                    "k", "c2ln"});
  const auto listed = armor_normalize(quoting);
  ASSERT_EQ(listed.size(), 1u);
  // The listed block ends at the quoted END marker, so it holds neither the word "more" nor the
  // real signature. What is left of the text has no marker that starts a block, hence the single
  // entry.
  EXPECT_EQ(listed[0], "-----BEGIN BITNAMES SIGNED MESSAGE-----\n\nsee:\n- -----END BITNAMES SIGNATURE-----");
}

// ---------------------------------------------------------------- error texts

TEST(ArmorErrors, DisplayTexts) {
  struct Case {
    std::string shown, expected;
  };
  // A local type is enough for from_node: the error keeps the object, takes its display text from
  // it and hands it back through node_as.
  struct FakeNodeError {
    int code;
    std::string display() const { return "`x` failed: boom (code " + std::to_string(code) + ")"; }
  };
  const NotepadError node = NotepadError::from_node(FakeNodeError{-3});
  ASSERT_NE(node.node_as<FakeNodeError>(), nullptr);
  EXPECT_EQ(node.node_as<FakeNodeError>()->code, -3);
  // Asking for a type other than the stored one gives null instead of a wrong cast.
  EXPECT_EQ(node.node_as<int>(), nullptr);

  // The texts are compared in full. Block names such as "signature" and field names such as "Key"
  // are put into a fixed sentence, and a NotepadError made from an ArmorError shows the armor text
  // without adding to it.
  const Case cases[] = {
      {ArmorError::nothing_found().display(), "no BitNames signed or encrypted message found in the text"},
      {ArmorError::incomplete("sealed message", kSealedEnd).display(),
       "the sealed message block is incomplete (missing `-----END BITNAMES SEALED MESSAGE-----`)"},
      {ArmorError::missing_header("signature", "Key").display(), "the signature block is missing its `Key:` header"},
      {ArmorError::malformed_header("Params").display(), "malformed header line `Params`"},
      {armor_error_display(ArmorError::missing_field("file signature", "signature data")),
       "the file signature block has no signature data"},
      {node.display(), "`x` failed: boom (code -3)"},
      {NotepadError(ArmorError::malformed_header("PN")).display(), "malformed header line `PN`"},
      {NotepadError::other("Write something first.").display(), "Write something first."},
      {NotepadError::not_registered("alice").display(), "no BitName called `alice` is registered"},
      {NotepadError::not_published("bob", kLacksEncryptionKey).display(), "`bob` has not published an encryption key"},
      {NotepadError::not_published("bob", kLacksSigningKey).display(), "`bob` has not published a signing key"},
      {NotepadError::not_your_key("that key is not in your wallet").display(), "that key is not in your wallet"},
      {NotepadError::no_seed().display(), "your wallet is not set up yet (it has no seed)"},
      {notepad_error_display(NotepadError::not_text()), "the decrypted message is not text"},
  };
  // EXPECT keeps going after a mismatch, so one run shows the texts that differ together.
  for (const Case& c : cases) EXPECT_EQ(c.shown, c.expected);
}

}  // namespace
