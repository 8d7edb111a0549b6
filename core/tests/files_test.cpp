/*
 * Checks the file reading, writing and naming helpers, the checksum lists and the BLAKE3 file
 * hashing against real files, mostly by comparing exact names, messages and digests. A test that
 * touches the disk builds its own temporary folder, so no test depends on files left by another.
 * The checksum and hashing tests also run the b3sum program through the shell and compare both
 * directions: b3sum reads lists made here, and lists and digests made by b3sum are compared here.
 * They therefore need b3sum on the PATH, and a few tests also need Linux's /proc. Results are
 * asserted to hold a value before they are read, because a failed ASSERT leaves the test at once
 * while a failed EXPECT carries on.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "child_budget.hpp"
#include "test_support.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/file_hash.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/text.hpp"

using namespace vumo::core;
namespace fs = std::filesystem;
using vumo::test::TempDir;

namespace {

// Creates the file or replaces all it held. Binary mode and the view's own length mean that line
// ends and NUL bytes in the text reach the disk unchanged, which the digests compared later depend
// on.
void put(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string slurp(const fs::path& path) { return vumo::test::read_file(path); }

// Runs a shell command, giving its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  // Standard error is not captured unless the command itself redirects it with 2>&1. A status of
  // -1 means that the shell could not be started or that it did not exit normally, for example
  // because a signal ended it.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {-1, {}};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe is read to its end before pclose waits for the shell. Waiting first could hang, since
  // a command with more output than the pipe holds would block on its write.
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Single quotes make the shell take spaces, backslashes and line feeds literally, so the awkward
// names used below arrive as they are. The path itself must not hold a single quote, which would
// end the quoting early.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The process's resident high-water mark (VmHWM), in KiB.
std::size_t resident_peak_kib() {
  // The line looks like "VmHWM:", some blanks, a number and a unit. Dropping the first 6
  // characters leaves text from which stoul skips the blanks, reads the digits and stops at the
  // unit. The result is 0 if no such line is found.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

// Reduces a report to pairs of name and outcome word in the report's own order, so that one ==
// checks names, outcomes and order together and a failure prints readable text.
std::vector<std::pair<std::string, std::string>> outcomes(const ChecksumReport& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : r.checked) out.emplace_back(c.file_name, std::string(check_outcome_word(c.outcome)));
  return out;
}

}  // namespace

TEST(FileRules, ReadFileCappedStopsAtTheLimit) {
  TempDir dir;
  const fs::path exact = dir / "exact.bin", over = dir / "over.bin";
  put(exact, std::string(4096, 'e'));
  auto ok = read_file_capped(exact, 4096);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->size(), 4096u);
  // The limit is inclusive: 4096 bytes pass under a limit of 4096, and the same file is refused
  // under 4095. An error of one in the comparison would break one of these two checks.
  EXPECT_EQ(read_file_capped(exact, 4095).error().kind, FileError::Kind::TooLarge);

  // A sparse file: refused by its size, before anything is read.
  fs::resize_file((put(over, ""), over), kFileSizeLimit + 1);

  // The file is one byte over the limit of 268435456 bytes. In the comma expression above, put
  // runs first because resize_file needs a file that already exists. The message must give the
  // exact size, 268435457.
  auto big = read_file_capped(over);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, FileError::Kind::TooLarge);
  EXPECT_EQ(big.error().display(),
            over.string() + " is 268435457 bytes; Vumo handles files up to 268435456 bytes");

  auto missing = read_file_capped(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "cannot read " + (dir / "nope").string() + ": No such file or directory");

  // A folder or a FIFO is not read (a FIFO would block the reader forever).
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"fifo", "."}) {
    // Joined with ".", the path names the temporary folder itself. Both cases must fail as Read
    // rather than TooLarge, since neither has contents whose size could be compared with the
    // limit.
    auto r = read_file_capped(dir / name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, FileError::Kind::Read) << name;
  }
}

TEST(FileRules, WritesReplaceWholeAndNewFilesNeverReplace) {
  TempDir dir;
  const fs::path target = dir / "notes.txt";
  put(target, "old contents that are longer");
  ::chmod(target.c_str(), 0600);
  // The new text is shorter than the old, so writing over the start of the file without cutting it
  // would leave a visible tail. The mode was narrowed to owner read and write beforehand so that
  // the check below can tell whether the replaced file still has it.
  ASSERT_TRUE(write_file(target, std::string_view("new")).has_value());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Exactly one entry may remain in the folder: the target. A second one would be a temporary that
  // was neither moved into place nor removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "temporary left";

  // A name near the system's limit still leaves room for the temporary beside it.
  const std::string long_name(250, 'n');
  // The name is 250 bytes long, and Linux file systems commonly allow 255. A temporary named by
  // adding more than 5 bytes to the full target name would be refused, and the write would fail
  // with it.
  ASSERT_TRUE(write_file(dir / long_name, std::string_view("long")).has_value());
  EXPECT_EQ(slurp(dir / long_name), "long");
  fs::remove(dir / long_name);

  auto failed = write_file(dir / "no-such-folder" / "x", std::string_view("x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, FileError::Kind::Write);

  // New output files: the plain name, then numbered names; an existing file or link is untouched.
  const fs::path out = dir / "report.pdf";
  // The wanted name, report.pdf, is a link to this file. If the link were followed, the write
  // would land here and destroy "keep me". The link has to count as a taken name, which moves the
  // first output to "report (2).pdf" and the second to "report (3).pdf".
  const fs::path outside = dir / "outside.txt";
  put(outside, "keep me");
  fs::create_symlink(outside, out);
  auto first = write_new_file(out, as_bytes("one"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, dir / "report (2).pdf");
  auto second = write_new_file(out, as_bytes("two"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, dir / "report (3).pdf");
  EXPECT_EQ(slurp(outside), "keep me");
  EXPECT_EQ(slurp(*first), "one");
  EXPECT_EQ(slurp(*second), "two");

  // All numbered names taken: an error, and the plain name is not replaced.
  const fs::path full = dir / "full";
  put(full, "plain");
  for (int n = 2; n <= 999; ++n) put(dir / ("full (" + std::to_string(n) + ")"), "");
  // The loop has taken the 998 names from "full (2)" to "full (999)", and the plain name is taken
  // too. The search must then end in an error: neither a number past 999 nor the plain file may be
  // used.
  auto none = write_new_file(full, as_bytes("lost?"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, FileError::Kind::Write);
  EXPECT_EQ(slurp(full), "plain");
  auto no_unique = unique_path(full);
  EXPECT_FALSE(no_unique.has_value());
}

TEST(FileRules, UniquePathNumbersBeforeTheLastExtension) {
  TempDir dir;
  // The cases share one folder, so each uses a name of its own; a file left by one case would
  // otherwise shift the number expected by another.
  struct Case {
    const char* name;
    std::vector<const char*> existing;
    const char* expected;
  };
  // The number goes before the last dot only, so x.tar.gz becomes "x.tar (2).gz". A dot at the
  // very start does not begin an extension, so .profile gets its number at the end. With b.txt and
  // "b (2).txt" both present, the first free number is 3.
  const Case cases[] = {
      {"free.txt", {}, "free.txt"},
      {"a.txt", {"a.txt"}, "a (2).txt"},
      {"b.txt", {"b.txt", "b (2).txt"}, "b (3).txt"},
      {"README", {"README"}, "README (2)"},
      {"x.tar.gz", {"x.tar.gz"}, "x.tar (2).gz"},
      {".profile", {".profile"}, ".profile (2)"},
  };
  for (const auto& c : cases) {
    for (const char* e : c.existing) put(dir / e, "");
    auto r = unique_path(dir / c.name);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, dir / c.expected) << c.name;
  }
  // A dangling link is something: its name is not free.
  fs::create_symlink(dir / "gone", dir / "link.txt");
  // The link's target does not exist, so a test that follows links would report link.txt as free.
  // Creating a file there could then write through the link to the path it points to.
  EXPECT_EQ(unique_path(dir / "link.txt").value(), dir / "link (2).txt");
}

TEST(FileRules, NamesFromFilesAndPeersStayInTheFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"  spaced name.txt \t", "spaced name.txt"},
      {"a/b/c.txt", "c.txt"},
      {"..\\..\\x", "x"},
      {"../x", "x"},
      {"../../etc/passwd", "passwd"},
      {"", "decrypted"},
      {".", "decrypted"},
      {"..", "decrypted"},
      {"dir/", "decrypted"},
      {"dir\\", "decrypted"},
      {"a/..", "decrypted"},
      {" \xE2\x80\x83 ", "decrypted"},  // EM SPACE only
      {std::string("a\0b", 3), "a_b"},
      {std::string("\0", 1), "_"},
      {"line\nbreak\x7F", "line_break_"},
      {"C:\\Users\\me\\secret.doc", "secret.doc"},
  };
  // This folder is never opened; the test works on path text alone. A parent equal to the folder
  // shows that the joined path adds exactly one component, so no name can climb out or go deeper.
  const fs::path folder = "/srv/out";
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(safe_file_name(name), safe) << name;
    const fs::path joined = safe_join(folder, name);
    EXPECT_EQ(joined.parent_path(), folder) << name;
    EXPECT_EQ(joined.filename().string().find('\0'), std::string::npos);
  }
}

TEST(FileRules, FileNamesAndSuffixes) {
  // A trailing slash or "/." still names the folder before it, so "/a/b/" gives "b", while "..",
  // "/" and the empty path have no name to give. The byte FF is not valid UTF-8 and comes back as
  // U+FFFD, whose three bytes are EF BF BD.
  const std::pair<fs::path, std::string> names[] = {
      {"/a/b/report.pdf", "report.pdf"}, {"report.pdf", "report.pdf"}, {"/a/b/", "b"},
      {"/a/b/.", "b"},                   {"/a/..", ""},                {"/", ""},
      {"", ""},                          {"x/\xFF.bin", "\xEF\xBF\xBD.bin"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(file_name_of(path), name) << path;

  // The suffix is added after the existing extension and does not replace it, so report.pdf keeps
  // its ".pdf". For a folder written with a trailing slash it joins the folder's name:
  // "/docs/sub/" gives "/docs/sub.bnenc", not a file inside sub.
  EXPECT_EQ(path_with_suffix("/docs/report.pdf", "bnsig"), fs::path("/docs/report.pdf.bnsig"));
  EXPECT_EQ(path_with_suffix("report", "bnenc"), fs::path("report.bnenc"));
  EXPECT_EQ(path_with_suffix("/docs/sub/", "bnenc"), fs::path("/docs/sub.bnenc"));
  EXPECT_EQ(path_with_suffix("/", "bnenc"), fs::path("/.bnenc"));
  EXPECT_EQ(checksums_file_name("/docs"), fs::path("/docs/checksums.b3sums"));
}

TEST(ChecksumLists, AgreeWithB3sumBothWays) {
  TempDir dir;
  fs::create_directories(dir / "list");
  fs::create_directories(dir / "elsewhere");
  const std::string big(300000, 'q');  // several BLAKE3 chunks
  put(dir / "list" / "a.txt", "alpha\n");
  put(dir / "elsewhere" / "b file.bin", big);
  put(dir / "list" / "empty", "");

  // Made here: bare names, b3sum's exact line form, checked by b3sum in the list's folder.
  const fs::path list = dir / "list" / "checksums.b3sums";
  auto made = checksums_create_text({dir / "list" / "a.txt", dir / "elsewhere" / "b file.bin", dir / "list" / "empty"},
                                    list);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(made->files, 3u);
  EXPECT_EQ(made->output_path, list);
  EXPECT_EQ(slurp(list), blake3_hex(as_bytes("alpha\n")) + "  a.txt\n" + blake3_hex(as_bytes(big)) +
                             "  b file.bin\n" + blake3_hex(as_bytes("")) + "  empty\n");
  // The list holds only "b file.bin", although the file was hashed in elsewhere. Names are looked
  // up in the list's own folder, so a copy has to be there before b3sum checks the list.
  fs::copy_file(dir / "elsewhere" / "b file.bin", dir / "list" / "b file.bin");
  auto [status, out] = run("cd " + quoted(dir / "list") + " && b3sum --check checksums.b3sums 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "a.txt: OK\nb file.bin: OK\nempty: OK\n");

  // Made by b3sum: verifies here.
  auto [st2, theirs] = run("cd " + quoted(dir / "list") + " && b3sum a.txt 'b file.bin' empty");
  ASSERT_EQ(st2, 0);
  put(dir / "list" / "theirs.b3sums", theirs);
  auto report = checksums_verify_text(dir / "list" / "theirs.b3sums");
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->ok, 3u);
  EXPECT_EQ(report->failed, 0u);

  // A file changed after the list was made: both b3sum and we say so.
  put(dir / "list" / "a.txt", "alpha!\n");
  EXPECT_NE(run("cd " + quoted(dir / "list") + " && b3sum --check --quiet checksums.b3sums 2>&1").first, 0);
  // The list still holds the digest of "alpha\n", so only a.txt differs. A mismatch is an outcome
  // within a successful report, not an error of the whole call.
  auto changed = checksums_verify_text(list);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(outcomes(*changed), (std::vector<std::pair<std::string, std::string>>{
                                    {"a.txt", "changed"}, {"b file.bin", "ok"}, {"empty", "ok"}}));
}

TEST(ChecksumLists, OutcomesLineFormsAndNamesBesideTheList) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  put(dir / "one", "1");
  put(dir / "two", "2");
  put(dir / "x", "x");
  put(dir / "sub" / "deep", "d");
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  put(dir / "locked", "secret");
  ::chmod((dir / "locked").c_str(), 0);
  // Root can read a file whose mode is 0, so the "locked" line then gets as far as comparing
  // digests. The digest listed for it is that of "x" while the contents are "secret", so root sees
  // "changed" and anyone else "unreadable".
  const bool root = ::geteuid() == 0;

  const std::string h1 = blake3_hex(as_bytes("1")), h2 = blake3_hex(as_bytes("2")), hx = blake3_hex(as_bytes("x"));
  std::string upper = h2;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One list covers many line forms. Folder parts are dropped for the lookup, so "../x" and
  // "sub\x" both find x beside the list, while "sub/deep" looks for deep there and misses it. The
  // last line has no line end, and its digest is not hex; as it does have the two spaces, it
  // counts as "changed" and not as damage.
  const std::string list = h1 + "  one\r\n"           // CR LF line end
                           "\n   \t \n" +             // blank lines are skipped
                           upper + "  two\n" +        // upper-case digest
                           "  " + hx + "  ../x  \n" +  // trimmed; the name is looked up beside the list
                           hx + "  sub\\x\n" +         // back-slash folder: beside the list too
                           h1 + "  sub/deep\n" +       // a folder name is dropped: "deep" is missing here
                           h1 + "  two\n" +            // differs
                           hx + "  folder\n" + hx + "  pipe\n" + hx + "  locked\n" + "nothex  one";
  put(dir / "sums.b3sums", list);
  auto report = checksums_verify_text(dir / "sums.b3sums");
  ASSERT_TRUE(report.has_value()) << report.error().display();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"one", "ok"},          {"two", "ok"},         {"../x", "ok"},
      {"sub\\x", "ok"},       {"sub/deep", "missing"}, {"two", "changed"},
      {"folder", "unreadable"}, {"pipe", "unreadable"}, {"locked", root ? "changed" : "unreadable"},
      {"one", "changed"},
  };
  // The report keeps names as the list wrote them, "../x" included, although the lookup used the
  // bare name. The same name may occur more than once and is judged line by line: "two" is both ok
  // and changed. That makes 4 lines ok and 6 failed, whatever the reason for the failure.
  EXPECT_EQ(outcomes(*report), expected);
  EXPECT_EQ(report->ok, 4u);
  EXPECT_EQ(report->failed, 6u);

  // Lines without two spaces end the check with the line quoted; nothing before it is reported.
  struct Bad {
    std::string line;
    std::string quoted;
  };
  const Bad bad[] = {{h1 + " one", h1 + " one"}, {h1 + "\tone", h1 + "\tone"}, {"  " + h1 + " one  ", h1 + " one"}};
  for (const auto& b : bad) {
    // A correct line comes first, so the test shows that one malformed line turns the whole call
    // into an error and the earlier "ok" is not handed out. The third case shows that the quoted
    // line is trimmed at both ends.
    put(dir / "bad.b3sums", h1 + "  one\n" + b.line + "\n");
    auto r = checksums_verify_text(dir / "bad.b3sums");
    ASSERT_FALSE(r.has_value()) << b.line;
    EXPECT_EQ(r.error().display(), "the file is damaged: line `" + b.quoted + "` is not `<hash>  <name>`");
  }

  // An empty file and one of blank lines only are valid lists with nothing to check, so the result
  // is an empty report and not an error.
  for (const std::string empty : {"", "\n\n  \r\n"}) {
    put(dir / "empty.b3sums", empty);
    auto r = checksums_verify_text(dir / "empty.b3sums");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->checked.empty());
    EXPECT_EQ(r->ok + r->failed, 0u);
  }

  put(dir / "binary.b3sums", "\xFF\xFE  x\n");
  auto notext = checksums_verify_text(dir / "binary.b3sums");
  ASSERT_FALSE(notext.has_value());
  EXPECT_EQ(notext.error().display(), "the file is damaged: the checksum file isn't text");

  // A list without a folder part looks in the current folder.
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());
  auto relative = checksums_verify_text("sums.b3sums");
  // The current folder belongs to the whole process. It is put back before the assertions because
  // a failed ASSERT returns from the test and would leave later tests running in the temporary
  // folder.
  fs::current_path(here);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->ok, 4u);

  // Creating stops at the first file that cannot be read, and writes nothing.
  auto failed = checksums_create_text({dir / "one", dir / "absent"}, dir / "new.b3sums");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, FileError::Kind::Read);
  EXPECT_FALSE(fs::exists(dir / "new.b3sums"));
  // An empty set of files is not an error: an empty list is still written. In the failed call
  // above, by contrast, no output file may appear, not even one holding the line for the file that
  // could be read.
  auto none = checksums_create_text({}, dir / "none.b3sums");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->files, 0u);
  EXPECT_EQ(slurp(dir / "none.b3sums"), "");
}

TEST(FileRules, NamesPastTheFolderEntryLimitAreCut) {
  const std::string cjk = "\xE6\x96\x87";       // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  // Repeats a piece of several bytes as a unit, which the string constructor that repeats a single
  // char cannot do.
  const auto times = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string what, name;
    unsigned n;
    std::string expected;
  };
  // A name that is too long has its stem cut so that even " (999)", 6 bytes, would fit: with
  // ".txt" that leaves 255 - 6 - 4 = 245 bytes. The same cut is made for number 1, so all copies
  // share one stem. Cuts fall between characters: 245 bytes hold 81 three-byte characters, 243
  // bytes, and not part of another. If the extension leaves no room for a stem, the name is cut as
  // a whole to 249 bytes and numbered at its end.
  const Case cases[] = {
      {"short", "report.pdf", 1, "report.pdf"},
      {"short numbered", "report.pdf", 2, "report (2).pdf"},
      {"ASCII", std::string(300, 'a') + ".txt", 1, std::string(245, 'a') + ".txt"},
      {"ASCII, largest number", std::string(300, 'a') + ".txt", 999, std::string(245, 'a') + " (999).txt"},
      {"fits only without a number", std::string(251, 'b') + ".txt", 1, std::string(251, 'b') + ".txt"},
      {"fits only without a number, numbered", std::string(251, 'b') + ".txt", 2, std::string(245, 'b') + " (2).txt"},
      {"three-byte characters", times(cjk, 94) + ".txt", 1, times(cjk, 81) + ".txt"},
      {"four-byte characters at the cut", "a" + times(smile, 100) + ".md", 3, "a" + times(smile, 61) + " (3).md"},
      {"last extension kept", std::string(300, 'x') + ".tar.gz", 1, std::string(246, 'x') + ".gz"},
      {"no extension", std::string(300, 'n'), 2, std::string(249, 'n') + " (2)"},
      {"leading dot", "." + std::string(300, 'h'), 1, "." + std::string(248, 'h')},
      {"very long extension", "a." + std::string(300, 'e'), 1, "a." + std::string(247, 'e')},
      {"very long extension, numbered", "a." + std::string(300, 'e'), 2, "a." + std::string(247, 'e') + " (2)"},
      {"extension leaving one character", "s." + std::string(247, 'e'), 1, "s." + std::string(247, 'e')},
      {"extension leaving one character, numbered", "s." + std::string(247, 'e'), 4, "s (4)." + std::string(247, 'e')},
  };
  for (const auto& c : cases) {
    const std::string got = fit_file_name(c.name, c.n);
    EXPECT_EQ(got, c.expected) << c.what;
    // Checked apart from the expected text: the result has to fit in one folder entry and still be
    // valid UTF-8, which a cut inside a three-byte or four-byte character would break.
    EXPECT_LE(got.size(), kFileNameLimit) << c.what;
    EXPECT_TRUE(utf8_valid(got)) << c.what;
  }

  // On disk: the first copy under the cut name, the next ones numbered after the same stem.
  TempDir dir;
  const std::string long_name = times(cjk, 94) + ".txt";
  auto first = write_new_file_in(dir.path(), long_name, as_bytes("one"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, dir / (times(cjk, 81) + ".txt"));
  auto second = write_new_file_in(dir.path(), long_name, as_bytes("two"));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(*second, dir / (times(cjk, 81) + " (2).txt"));
  EXPECT_EQ(slurp(*first), "one");
  EXPECT_EQ(slurp(*second), "two");
  EXPECT_EQ(unique_path(dir / long_name).value(), dir / (times(cjk, 81) + " (3).txt"));
  const fs::path fits = dir / (std::string(251, 'b') + ".txt");
  put(fits, "");
  // At 251 + 4 = 255 bytes this name fits as it stands, so the file can exist under it. Adding "
  // (2)" would make 259, so the stem drops to 245 bytes once a number is needed.
  EXPECT_EQ(unique_path(fits).value(), dir / (std::string(245, 'b') + " (2).txt"));
}

TEST(ChecksumLists, NamesThatWouldBreakALineAreEscapedAsB3sumDoes) {
  const std::string h = blake3_hex(as_bytes("h"));
  struct Case {
    std::string what, name, line;
    bool escaped;
  };
  // Only a backslash or a line feed in the name causes escaping. The line then starts with a
  // backslash and the name has "\\" or "\n" in place of the character; a carriage return stays as
  // it is. In the last case the name holds what looks like a complete second entry, which
  // unescaped would be read as a line for victim.txt.
  const Case cases[] = {
      {"plain", "plain.txt", h + "  plain.txt\n", false},
      {"backslash", "back\\slash", "\\" + h + "  back\\\\slash\n", true},
      {"line feed", "two\nlines", "\\" + h + "  two\\nlines\n", true},
      {"both", "both\\\n", "\\" + h + "  both\\\\\\n\n", true},
      {"backslash before n", "\\n", "\\" + h + "  \\\\n\n", true},
      {"carriage return", "cr\rname", h + "  cr\rname\n", false},
      {"forged second line", "x\n" + h + "  victim.txt", "\\" + h + "  x\\n" + h + "  victim.txt\n", true},
  };
  for (const auto& c : cases) {
    const std::string line = checksum_list_line(h, c.name);
    EXPECT_EQ(line, c.line) << c.what;
    // However many line feeds the name has, the entry must hold just the one that ends it. That
    // one is removed before reading back, since the reader takes a line without its end.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.what;
    auto back = read_checksum_list_line(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value()) << c.what;
    EXPECT_EQ(*back, (ListedFile{h, c.name, c.escaped})) << c.what;
  }
  // Escapes b3sum does not write are kept as they stand; a plain line is never unescaped.
  EXPECT_EQ(read_checksum_list_line("\\" + h + "  a\\tb\\").value().name, "a\\tb\\");
  EXPECT_EQ(read_checksum_list_line(h + "  dir\\n").value(), (ListedFile{h, "dir\\n", false}));
  // The leading backslash does not relax the form of the line: two spaces are still required
  // between digest and name.
  EXPECT_FALSE(read_checksum_list_line("\\" + h + " one").has_value());

  // Real files with such names: b3sum checks our list, we check b3sum's, and each line finds its file.
  TempDir dir;
  std::vector<fs::path> files;
  std::string quoted_names;
  for (const auto& c : cases) {
    put(dir / c.name, "contents of " + c.what);
    files.push_back(dir / c.name);
    quoted_names += " " + quoted(fs::path(c.name));
  }
  ASSERT_TRUE(checksums_create_text(files, dir / "ours.b3sums").has_value());
  auto [status, out] = run("cd " + quoted(dir.path()) + " && b3sum --check ours.b3sums");
  EXPECT_EQ(status, 0) << out;
  // A line feed printed raw within a name would add to the count, so equality also shows that
  // b3sum reported one line for each file.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(std::size(cases))) << out;
  auto [st2, theirs] = run("cd " + quoted(dir.path()) + " && b3sum --" + quoted_names);
  ASSERT_EQ(st2, 0);
  put(dir / "theirs.b3sums", theirs);
  for (const char* list : {"ours.b3sums", "theirs.b3sums"}) {
    auto report = checksums_verify_text(dir / list);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    // The expected names are the real ones with their line feeds and backslashes, so the report
    // has to undo the escapes before it looks files up and names them.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& c : cases) expected.emplace_back(c.name, "ok");
    EXPECT_EQ(outcomes(*report), expected) << list;
  }
}

// Many files are hashed at once; the list keeps their order and the failure reported is the
// first one in that order, whichever thread met which failure first.
TEST(ChecksumLists, ManyFilesKeepTheirOrderAndTheFirstFailure) {
  vumo::test::TempDir dir;
  std::vector<fs::path> files;
  std::string expected;
  // The files are named f199 down to f000, so the order given is the reverse of the sorted one and
  // a list sorted by name would not match. Sizes grow by 97 bytes from 0 to 19303, so files take
  // different amounts of work and may finish out of order.
  for (int i = 0; i < 200; ++i) {
    const fs::path p = dir / fmt::format("f{:03}", 199 - i);
    const std::string body = std::string(static_cast<std::size_t>(i) * 97, static_cast<char>('a' + i % 26));
    std::ofstream(p, std::ios::binary) << body;
    files.push_back(p);
    expected += fmt::format("{}  {}\n", blake3_hex(as_bytes(body)), p.filename().string());
  }
  ASSERT_TRUE(checksums_create_text(files, dir / "list.b3sums").has_value());
  EXPECT_EQ(vumo::test::read_file(dir / "list.b3sums"), expected);
  auto report = checksums_verify_text(dir / "list.b3sums");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->ok, 200u);
  ASSERT_EQ(report->checked.size(), 200u);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(report->checked[i].file_name, files[i].filename().string());

  // The file has to exist before resize_file can extend it. One byte over the limit gives a
  // failure of another kind than a missing file, so the kind of the error tells which of the two
  // files was reported.
  std::ofstream(dir / "huge");
  fs::resize_file(dir / "huge", kFileSizeLimit + 1);
  // The lower index has to win: a missing file at 3 beats the huge one at 150, and the reverse
  // holds when they swap. The last case puts the failures side by side at 198 and 199, where
  // different threads can easily meet them in either order.
  struct Case {
    std::size_t missing_at, huge_at;
    FileError::Kind first;
  } cases[] = {{3, 150, FileError::Kind::Read}, {150, 3, FileError::Kind::TooLarge}, {199, 198, FileError::Kind::TooLarge}};
  for (const auto& c : cases) {
    std::vector<fs::path> list = files;
    list[c.missing_at] = dir / "not there";
    list[c.huge_at] = dir / "huge";
    // Starts each round without an output file, so the check that none exists speaks for this
    // round alone.
    fs::remove(dir / "out.b3sums");
    auto r = checksums_create_text(list, dir / "out.b3sums");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.first) << c.missing_at << " " << c.huge_at;
    EXPECT_FALSE(fs::exists(dir / "out.b3sums"));
  }
}

TEST(ChecksumLists, NamesWithWhiteSpaceAtTheirEndsFindTheirOwnFiles) {
  TempDir dir;
  const std::vector<std::string> names = {" lead.txt", "trail.txt ", "\ttab.txt", "plain.txt"};
  std::vector<fs::path> files;
  for (const auto& n : names) {
    put(dir / n, "body of " + n);
    files.push_back(dir / n);
  }
  // " x" and "x" both exist: the line for " x" checks " x".
  put(dir / " x", "spaced");
  put(dir / "x", "bare");
  files.push_back(dir / " x");
  // The name begins right after the two separating spaces, so the entry for " x" has three spaces
  // after its digest. The name is tried exactly as written first; trimming it at once would check
  // x, whose contents are "bare", and report " x" as changed.
  ASSERT_TRUE(checksums_create_text(files, dir / "own.b3sums").has_value());
  auto own = checksums_verify_text(dir / "own.b3sums");
  ASSERT_TRUE(own.has_value()) << own.error().display();
  EXPECT_EQ(outcomes(*own), (std::vector<std::pair<std::string, std::string>>{
                                {" lead.txt", "ok"}, {"trail.txt ", "ok"}, {"\ttab.txt", "ok"}, {"plain.txt", "ok"}, {" x", "ok"}}));
  auto [status, out] = run("cd " + quoted(dir.path()) + " && b3sum --check --quiet own.b3sums 2>&1");
  EXPECT_EQ(status, 0) << out;

  // A list written by hand with spaces after a name still finds the file of the trimmed name.
  put(dir / "hand.b3sums", blake3_hex(as_bytes("body of plain.txt")) + "  plain.txt   \n  " +
                               blake3_hex(as_bytes("bare")) + "  x \n");
  // No file is called "plain.txt   " or "x ", so the trimmed names are tried next, and the report
  // gives the trimmed form. The second line is also indented, which does not hide its digest.
  auto hand = checksums_verify_text(dir / "hand.b3sums");
  ASSERT_TRUE(hand.has_value());
  EXPECT_EQ(outcomes(*hand), (std::vector<std::pair<std::string, std::string>>{{"plain.txt", "ok"}, {"x", "ok"}}));
}

TEST(ChecksumLists, AListLongerThanABatchKeepsItsOrderAndCounts) {
  TempDir dir;
  put(dir / "same", "same");
  const std::string good = blake3_hex(as_bytes("same")), bad = blake3_hex(as_bytes("other"));
  std::string list;
  std::vector<std::pair<std::string, std::string>> expected;
  // This is 8197 lines, cycling through ok, changed and missing. A group of lines put back in the
  // wrong place or handled twice would disturb the expected sequence.
  const std::size_t lines = 2 * 4096 + 5;
  for (std::size_t i = 0; i < lines; ++i) {
    switch (i % 3) {
      case 0: list += good + "  same\n"; expected.emplace_back("same", "ok"); break;
      case 1: list += bad + "  same\n"; expected.emplace_back("same", "changed"); break;
      default:
        list += good + "  gone-" + std::to_string(i) + "\n";
        expected.emplace_back("gone-" + std::to_string(i), "missing");
    }
  }
  put(dir / "long.b3sums", list);
  auto report = checksums_verify_text(dir / "long.b3sums");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(outcomes(*report), expected);
  EXPECT_EQ(report->ok, (lines + 2) / 3);
  EXPECT_EQ(report->ok + report->failed, lines);
}

TEST(ChecksumLists, AListOfMillionsOfLinesCostsItsTextAndItsReportNotAFileStateALine) {
  // 200,000 lines (15 MB) of files that are not there: reading state for every line at once
  // took twenty times the list's size.
  TempDir dir;
  const std::string h = blake3_hex(as_bytes("x"));
  std::string list;
  for (int i = 0; i < 200'000; ++i) list += h + "  absent-" + std::to_string(i) + "\n";
  put(dir / "big.b3sums", list);
  // The hashing threads' stacks and heaps are address space, so the child's budget is wide; what
  // counts is how far its resident memory rises.
  const auto r = vumo::test::run_with_budget(std::size_t{4} << 30, [&] {
    // The high-water mark only rises within a process, so reading it before and after gives how
    // far the check pushed the peak beyond what was already in use. A burst of memory freed before
    // the call returns still counts.
    const std::size_t before = resident_peak_kib();
    auto report = checksums_verify_text(dir / "big.b3sums");
    if (!report) return report.error().display();
    const std::size_t rise_mib = (resident_peak_kib() - before) / 1024;
    // The memory figure is added only when the rise is over 32 MiB. The comparison with the fixed
    // text below then fails and shows the measured amount, while a normal run gives the same text
    // each time.
    return std::to_string(report->checked.size()) + " checked, " + std::to_string(report->failed) + " failed" +
           (rise_mib <= 32 ? std::string() : ", " + std::to_string(rise_mib) + " MiB more resident");
  });
  ASSERT_TRUE(r.exited_normally) << r.said;
  EXPECT_EQ(r.said, "200000 checked, 200000 failed");
}

namespace {

// Random contents of the given sizes, each in a file of its own.
std::vector<fs::path> random_files(const TempDir& dir, const std::vector<std::uint64_t>& sizes) {
  std::vector<fs::path> files;
  for (const std::uint64_t size : sizes) {
    files.push_back(dir / fmt::format("size-{}", size));
    const Bytes body = random_bytes(static_cast<std::size_t>(size));
    std::ofstream(files.back(), std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                        static_cast<std::streamsize>(body.size()));
  }
  return files;
}

}  // namespace

// The digest of every size around the chunk and piece boundaries is b3sum's, hashed one file at
// a time or all side by side.
TEST(FileHashing, DigestsAreB3sums) {
  constexpr std::uint64_t P = kFileHashPiece;
  constexpr std::uint64_t M = 8 * P;  // many pieces, shared by every thread
  // Besides the small sizes around one 1024-byte chunk, each boundary is tried one byte below,
  // exactly on and one byte above it. These are the places where a last piece that is short, full
  // or a single byte long would be joined wrongly. The sizes in M spread that over many pieces, up
  // to 56 pieces and one byte.
  const std::vector<std::uint64_t> sizes = {0,         1,     1023,      1024,      1025,  P - 1, P, P + 1,
                                            2 * P - 1, 2 * P, 2 * P + 1, 7 * P - 1, 7 * P, 7 * P + 1,
                                            2 * M - 1, 2 * M, 2 * M + 1, 7 * M - 1, 7 * M, 7 * M + 1};
  TempDir dir;
  const std::vector<fs::path> files = random_files(dir, sizes);
  std::string names;
  for (const auto& f : files) names += " " + quoted(f);
  auto [status, theirs] = run("b3sum --no-names" + names);
  ASSERT_EQ(status, 0) << "b3sum is needed for this test";
  std::vector<std::string> expected;
  // With --no-names, b3sum prints one digest a line in the order of its arguments, so entry i
  // belongs to files[i]. Each step relies on the digest being followed by a line feed.
  for (std::size_t at = 0; at < theirs.size();) {
    const std::size_t end = theirs.find('\n', at);
    expected.push_back(theirs.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(expected.size(), files.size());

  const auto together = hash_files(files, 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    auto alone = hash_file(files[i]);
    ASSERT_TRUE(alone.has_value()) << alone.error().display();
    EXPECT_EQ(hex_encode_32(alone->blake3), expected[i]);
    EXPECT_EQ(alone->identity.size, sizes[i]);
    // An entry has two layers: whether there is a result for the file at all, and whether that
    // result is a digest or an error. Both are checked before the digest is read.
    ASSERT_TRUE(together[i] && together[i]->has_value());
    EXPECT_EQ(hex_encode_32((*together[i])->blake3), expected[i]);
    EXPECT_EQ(file_blake3_hex(files[i], 0), expected[i]);
  }

  // The published vectors, as files.
  const auto doc = vumo::test::read_vector_json("blake3/test_vectors.json");
  std::vector<fs::path> vectors;
  std::vector<std::string> hashes;
  for (const auto& c : doc["cases"]) {
    const std::size_t len = c["input_len"];
    Bytes input(len);
    // The input of the published vectors is the byte sequence 0, 1, ... 250, repeated, so the byte
    // at position 251 is 0 again. Only its length is read from the JSON.
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    vectors.push_back(dir / fmt::format("vector-{}", len));
    std::ofstream(vectors.back(), std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                          static_cast<std::streamsize>(len));
    // The published hash is longer than the default output. Its first 64 hex digits are the
    // 32-byte digest compared here.
    hashes.push_back(c["hash"].get<std::string>().substr(0, 64));
  }
  // Guards against a vector file that yields few or no cases, with which the loop below would pass
  // without checking much.
  ASSERT_GT(vectors.size(), 30u);
  const auto published = hash_files(vectors, 0);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    ASSERT_TRUE(published[i] && published[i]->has_value()) << vectors[i];
    EXPECT_EQ(hex_encode_32((*published[i])->blake3), hashes[i]) << vectors[i];
  }
}

// A file that grows or shrinks while it is hashed gives no digest: the change is made by another
// thread as soon as the file is open, while its pieces are being read.
TEST(FileHashing, AFileThatChangesWhileHashedIsRefused) {
  TempDir dir;
  const fs::path file = dir / "large.bin";
  // 240 MiB is 251658240 bytes, under the limit of 268435456, so the file is accepted when it is
  // opened. It is also large enough for the hashing to be still running when the other thread
  // changes it.
  constexpr std::uint64_t kSize = 240ull << 20;
  struct Case {
    const char* what;
    // A limit of 0 means none. Growing to 268435461 bytes is therefore reported as too large under
    // the normal limit, but as a change during the read when there is no limit.
    std::uint64_t limit;
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"grown", kFileSizeLimit, [&] { std::ofstream(file, std::ios::app | std::ios::binary) << "more"; },
       fmt::format("cannot read {}: the file changed while it was being read", file.string())},
      {"shrunk", kFileSizeLimit, [&] { fs::resize_file(file, kSize / 2); },
       fmt::format("cannot read {}: the file changed while it was being read", file.string())},
      {"grown past the limit", kFileSizeLimit, [&] { fs::resize_file(file, kFileSizeLimit + 5); },
       fmt::format("{} is {} bytes; Vumo handles files up to {} bytes", file.string(), kFileSizeLimit + 5,
                   kFileSizeLimit)},
      {"grown without a limit", 0, [&] { fs::resize_file(file, kFileSizeLimit + 5); },
       fmt::format("cannot read {}: the file changed while it was being read", file.string())},
      {"shrunk without a limit", 0, [&] { fs::resize_file(file, 1); },
       fmt::format("cannot read {}: the file changed while it was being read", file.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case leaves the file at another size. Cutting it to nothing and extending it again
    // gives the next one a file of exactly kSize zero bytes, with no appended text left over.
    std::ofstream(file, std::ios::trunc).close();
    fs::resize_file(file, kSize);
    std::atomic<bool> done{false}, changed_during{false};
    // Waits until one of this process's descriptors points to the file, which shows that hash_file
    // has opened it, and then makes the change once and returns. The loop also ends when done is
    // set, so the join below cannot wait forever if the open file was never seen.
    std::jthread watcher([&] {
      while (!done.load()) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
          // Descriptors can close while the folder is being listed. The failure then goes to ec
          // and the empty path compares unequal, instead of an exception ending the thread. /proc
          // gives the resolved path, so the temporary folder's own path must not pass through a
          // link.
          if (fs::read_symlink(fd.path(), ec) == file) {
            c.change();
            // True only if hashing had not yet been marked as finished after the change was
            // complete. Without this, a change made too late would look like a file that was
            // wrongly accepted.
            changed_during.store(!done.load());
            return;
          }
        }
      }
    });
    auto r = hash_file(file, c.limit);
    done.store(true);
    watcher.join();
    ASSERT_TRUE(changed_during.load()) << "the change came too late to test anything";
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

// A file hashed on threads of its own while the caller does something else: the result is
// hash_file's, failures included, and a task dropped unread or stopped hashes no further.
TEST(FileHashing, AHashTaskGivesHashFilesResultAndStopsWhenDropped) {
  TempDir dir;
  // Covers an empty file, one far smaller than a piece, and one of 24 whole pieces with 7 bytes
  // left over.
  const std::vector<fs::path> files = random_files(dir, {0, 5, 24 * kFileHashPiece + 7});
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    FileHashTask task(f, kFileSizeLimit);
    auto theirs = task.take();
    auto ours = hash_file(f);
    ASSERT_TRUE(theirs.has_value() && ours.has_value());
    EXPECT_EQ(theirs->blake3, ours->blake3);
    // The identity has to agree as well as the digest, so a caller can use the result of either
    // route in the same way.
    EXPECT_EQ(theirs->identity, ours->identity);
  }
  {
    FileHashTask task(dir / "missing", kFileSizeLimit);
    auto r = task.take();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), hash_file(dir / "missing").error().display());
  }
  // Told to stop, every read gives up and no file is reported as hashed (an empty one has
  // nothing to read).
  const std::atomic<bool> stop{true};
  // The flag is already set before the call, so no piece should be read. The call still returns an
  // entry for every file, and the loop starts at 1 because files[0] is the empty one.
  const auto stopped = hash_files(files, 0, false, &stop);
  ASSERT_EQ(stopped.size(), files.size());
  for (std::size_t i = 1; i < files.size(); ++i) {
    ASSERT_TRUE(stopped[i].has_value());
    EXPECT_FALSE(stopped[i]->has_value()) << files[i];
  }
  // Dropped at once and many times over, a task ends without waiting for a large file to be read.
  for (int i = 0; i < 20; ++i) FileHashTask dropped(files.back(), kFileSizeLimit);
}
