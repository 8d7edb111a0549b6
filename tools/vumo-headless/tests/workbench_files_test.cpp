// The file and password-message commands of vumo-headless, run as a process against the fake
// node as a process: real files in a temporary folder, real crypto, the node's request log.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_node_process.hpp"
#include "headless_process.hpp"
#include "test_support.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/file_container.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo {
namespace {

namespace fs = std::filesystem;
using core::Value;

// The largest file the program takes, 256 MiB (256 * 1048576 bytes). The tests take a file of
// exactly this size as accepted and one byte more as refused. The expected messages spell out
// 268435457 and 268435456 as text, so a change here has to be made in those strings too.
constexpr std::uint64_t kLimit = 268435456;

std::string read_all(const fs::path& p) { return test::read_file(p); }
// Replaces whatever the file held. The length comes from the view, so NUL bytes inside the
// contents are written like others, and the stream is closed on return, so a process started next
// reads the full contents.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// The file is created empty first because resize_file() needs one that exists. The added part
// reads as zeros, and on a file system with holes it takes up almost no disk, which keeps files of
// hundreds of mebibytes cheap to make.
void make_sparse(const fs::path& p, std::uint64_t size) {
  write_all(p, "");
  fs::resize_file(p, size);
}

// Runs a shell command, giving its exit status and what it wrote to standard output.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {-1, {}};
  char buf[4096];
  // Output is read to its end before pclose(), so a command that writes more than the pipe holds
  // is not left blocked while we wait for it.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  // pclose() gives a wait status, not an exit code: a command that exits with 1 shows up as 256
  // until WEXITSTATUS decodes it. A command ended by a signal gives -1, the same as one that could
  // not be started.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// One answer of vumo-headless: ok with its value, or the rejection.
// Ordered, so that a reply's key order is checked as written.
struct Answer {
  // A rejection is either an object with a kind and a message or, for arguments refused up front,
  // a plain string. kind() and message() give "" for a value that isn't an object, so tests of the
  // plain string compare value itself.
  bool ok = false;
  core::Doc value;
  std::string kind() const { return value.is_object() ? value.value("kind", "") : ""; }
  std::string message() const { return value.is_object() ? value.value("message", "") : ""; }
};

// Runs vumo-headless for one call and gives its answer.
Answer run_headless_call(const fs::path& vumo_dir, const std::string& cmd, const Value& args) {
  // The request is one line of JSON, and the newline ends it. Each call has a process of its own,
  // so one call can affect a later one only through what is on disk or what the node holds.
  const std::string input = Value{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  headless::testing::HeadlessLaunch launch;
  launch.env = headless::testing::headless_dir_env(vumo_dir);
  launch.err = headless::testing::HeadlessLaunch::Err::file;
  launch.err_file = vumo_dir / "headless.log";
  // Appending keeps the error output of a test's earlier calls in the same log when a later call
  // starts.
  launch.err_append = true;
  const headless::testing::HeadlessRun run = headless::testing::run_headless(input, launch);
  const std::string& out = run.out;
  // An EXPECT and not an ASSERT: a fatal assertion returns without a value, which a function
  // returning an Answer cannot do.
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << out;
  // Events may come before the answer.
  core::Doc line;
  std::istringstream lines(out);
  for (std::string text; std::getline(lines, text);) {
    // With exceptions turned off, a line that isn't JSON parses to a discarded value. That is no
    // object, so the line is passed over like an event, which is JSON but has no id.
    core::Doc parsed = core::Doc::parse(text, nullptr, false);
    if (parsed.is_object() && parsed.contains("id")) line = std::move(parsed);
  }
  // The request was sent with id 1, so a missing answer or one with another id fails the test
  // here. The caller then gets a default Answer: not ok, with a null value and an empty kind() and
  // message().
  if (!line.is_object() || line.value("id", 0) != 1) {
    ADD_FAILURE() << "unexpected answer: " << out;
    return {};
  }
  if (line.contains("ok")) return {true, line["ok"]};
  return {false, line.value("reject", core::Doc())};
}

// Fixture for tests that drive the real program from outside. A test writes files into files_,
// calls the program through call(), which gives it vumo_ as its own folder, and then checks three
// things: the answer, the files left on disk, and the requests the fake node logged. The node
// process is shared by a suite's tests and reset before each one; both folders are new for each
// test.
class Workbench : public ::testing::Test {
 protected:
  // Starting the node once for a suite saves a process start per test. WorkbenchLarge inherits
  // both functions, so googletest runs them again for that suite: the first suite's node is
  // deleted and the pointer cleared before another is started.
  static void SetUpTestSuite() { fake_ = new test::FakeNodeProcess(BITNAMES_FAKE_PATH); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    // The reset comes first because the keys and names made below must outlast it. The settings
    // are written before the test body runs, since call() starts a process that needs to know
    // which node to ask.
    control("fake_reset", Value::array());
    use_node(fake_->url("/w"));
    // alice: both keys held by our wallet; bob: keys of another wallet; carol publishes nothing.
    auto ours = client(fake_->url("/w"));
    alice_vk_ = rpc::get_new_verifying_key(*ours).value();
    alice_ek_ = rpc::get_new_encryption_key(*ours).value();
    control("fake_name",
            {{"name", "alice"}, {"record", {{"signing_pubkey", alice_vk_}, {"encryption_pubkey", alice_ek_}}}, {"path", "/w"}});
    auto theirs = client(fake_->url("/other"));
    control("fake_name", {{"name", "bob"},
                          {"record",
                           {{"signing_pubkey", rpc::get_new_verifying_key(*theirs).value()},
                            {"encryption_pubkey", rpc::get_new_encryption_key(*theirs).value()}}}});
    control("fake_name", {{"name", "carol"}});
    control("fake_requests", Value::array());  // read once so that later reads start here
    // Making keys and registering names leaves requests of its own. seen_ is the number of entries
    // this second read gave, and node_calls() starts from that index, so a test can claim that the
    // program asked the node nothing.
    seen_ = control("fake_requests", Value::array()).size();
  }

  // Rewrites the whole settings file. A test may call this again halfway: the next call() starts a
  // new process, which then works with the new address.
  void use_node(const std::string& url) {
    fs::create_directories(vumo_ / "config");
    write_all(vumo_ / "config" / "settings.json", Value{{"node", {{"url", url}}}}.dump());
  }

  // A direct line to the node that bypasses the program. The path in the address picks the wallet:
  // "/w" is the one the program is set up with, "/other" the one that holds bob's keys.
  static rpc::RpcClientRef client(const std::string& url) { return rpc::build_rpc_client(rpc::rpc_endpoint(url).value()).value(); }
  static Value control(const std::string& method, const Value& params) {
    auto r = rpc::call_value(*client(fake_->url("/")), method, params);
    // The text after << is evaluated only when the check fails, so error() isn't touched on a
    // result that holds a value.
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().display();
    return r ? *r : Value();
  }
  // The methods the node was asked since SetUp, with their params.
  std::vector<Value> node_calls() {
    const Value log = control("fake_requests", Value::array());
    std::vector<Value> out;
    // The test's own control requests start with "fake_" and are left out, so what remains is what
    // the wallet methods were asked, in order.
    for (std::size_t i = seen_; i < log.size(); ++i)
      if (!log[i]["method"].get<std::string>().starts_with("fake_")) out.push_back(log[i]);
    return out;
  }
  std::vector<std::string> node_methods() {
    std::vector<std::string> out;
    for (const auto& c : node_calls()) out.push_back(c["method"].get<std::string>());
    return out;
  }

  Answer call(const std::string& cmd, const Value& args) { return run_headless_call(vumo_.path(), cmd, args); }
  fs::path at(const std::string& name) const { return files_ / name; }
  // The names file may not exist yet, and that counts as an empty list. Comparing with an empty
  // array therefore holds both when nothing was ever stored and when the stored list is empty.
  Value own_names() {
    const fs::path names = vumo_ / "data" / "names.json";
    return fs::exists(names) ? Value::parse(read_all(names))["own"] : Value::array();
  }

  static test::FakeNodeProcess* fake_;
  // googletest builds a new fixture object for each test, so these two folders, and with them the
  // settings, remembered names and log, are not carried over to the next test.
  test::TempDir vumo_;
  test::TempDir files_;
  std::string alice_vk_, alice_ek_;
  std::size_t seen_ = 0;
};
test::FakeNodeProcess* Workbench::fake_ = nullptr;

// ---- password messages ----

TEST_F(Workbench, PasswordMessagesRoundTripAndRefuseWhatTheyCannotOpen) {
  // Leading and trailing blanks, a tab and mixed line ends are there because an unsigned message
  // has to come back byte for byte. The password has spaces around it for a like reason: it is not
  // trimmed, and "pw" fails further down. A signAs of blanks counts as no signer.
  const std::string text = "  \n\tdear bob,\r\n  meet at noon \t\n\n";
  const Answer sealed = call("notepad_encrypt_password", {{"text", text}, {"password", " pw "}, {"signAs", "   "}});
  ASSERT_TRUE(sealed.ok) << sealed.value.dump();
  const std::string block = sealed.value.get<std::string>();
  EXPECT_TRUE(block.starts_with("-----BEGIN BITNAMES PASSWORD MESSAGE-----\nKDF: argon2id\nSalt: ")) << block;
  // Argon2 counts memory in KiB, so m=65536 is 64 MiB. The blank line ends the header lines, and
  // the sealed text follows it.
  EXPECT_NE(block.find("\nParams: m=65536,t=3,p=1\n\n"), std::string::npos);

  // The block is set between other lines, as when a whole mail is pasted: it has to be found
  // inside the text by its markers.
  const Answer opened = call("notepad_decrypt_password", {{"text", "pasted:\n" + block + "\nthanks"}, {"password", " pw "}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  // Comparing the dumped text and not the values also pins the order of the keys, and shows that
  // recipient and verification are present as null instead of being left out.
  EXPECT_EQ(opened.value.dump(), core::Doc({{"plaintext", text}, {"recipient", nullptr}, {"verification", nullptr}}).dump());

  // The same text sealed again is another block.
  const Answer again = call("notepad_encrypt_password", {{"text", text}, {"password", " pw "}});
  ASSERT_TRUE(again.ok);
  EXPECT_NE(again.value, sealed.value);

  // A nonce of 23 bytes in an otherwise sound block.
  const auto nonce_at = block.find("Nonce: ") + 7;
  std::string short_nonce = block;
  short_nonce.replace(nonce_at, block.find('\n', nonce_at) - nonce_at, core::base64_encode(core::Bytes(23, 7)));
  // Memory far past what is allowed: refused before any derivation.
  const auto params_at = block.find("Params: ");
  std::string huge = block;
  // 4294967295 is the largest 32-bit number and would ask for about 4 TiB. It still parses as a
  // number, so the refusal has to come from the check on the memory cost and not from the parser.
  huge.replace(params_at, block.find('\n', params_at) - params_at, "Params: m=4294967295,t=3,p=1");

  struct Case {
    std::string what, text, password, kind, message;
  } cases[] = {
      {"wrong password", block, "pw", "wrong_password", "that password doesn't open this message, or the text has been altered"},
      {"empty password", block, "", "wrong_password", "that password doesn't open this message, or the text has been altered"},
      {"no block", "just words", " pw ", "not_found", "there is no password-encrypted message in that text"},
      {"short nonce", short_nonce, " pw ", "damaged_file", "the message is damaged: the nonce is the wrong size"},
      {"huge memory", huge, " pw ", "damaged_file", "the message is damaged: unusable key settings: memory cost is too large"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const Answer a = call("notepad_decrypt_password", {{"text", c.text}, {"password", c.password}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.kind(), c.kind) << c.what;
    EXPECT_EQ(a.message(), c.message) << c.what;
    // The time covers the whole run of the process, start included. Two seconds is far too short
    // to fill memory of that size, so a quick answer shows that the derivation was not attempted.
    if (c.what == "huge memory") {
      EXPECT_LT(took, std::chrono::seconds(2));
    }
  }
  // Sealing refusals.
  EXPECT_EQ(call("notepad_encrypt_password", {{"text", " \n\t"}, {"password", "pw"}}).message(), "There is nothing to encrypt.");
  EXPECT_EQ(call("notepad_encrypt_password", {{"text", "hi"}, {"password", ""}}).message(),
            "Choose a password. Without one there is nothing protecting the message.");
  // No signing, so the node was never asked.
  EXPECT_TRUE(node_methods().empty());
}

TEST_F(Workbench, PasswordMessagesWithoutSignerNeedNoNode) {
  // Nothing listens on this port, so a call that tried to reach the node would fail. The first two
  // calls succeeding shows that neither sealing nor opening needs it when there is no signer.
  use_node(fmt::format("http://127.0.0.1:{}/", test::unused_loopback_port()));
  const Answer sealed = call("notepad_encrypt_password", {{"text", "hello"}, {"password", "pw"}, {"signAs", "   "}});
  ASSERT_TRUE(sealed.ok) << sealed.value.dump();
  const Answer opened = call("notepad_decrypt_password", {{"text", sealed.value.get<std::string>()}, {"password", "pw"}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value["plaintext"], "hello");
  EXPECT_TRUE(opened.value["verification"].is_null());
  // Asking for a signer reaches the node and reports that it is down.
  const Answer signed_down = call("notepad_encrypt_password", {{"text", "hello"}, {"password", "pw"}, {"signAs", "alice"}});
  EXPECT_EQ(signed_down.kind(), "unreachable") << signed_down.value.dump();
}

TEST_F(Workbench, SignedPasswordMessagesCarryTheirCheck) {
  // The blanks at the end of the text and around the signer's name are both deliberate. The signer
  // is remembered as "alice", and the verified message below comes back as "pay 5 to bob": signing
  // drops the trailing blanks that an unsigned password message keeps.
  const Answer sealed = call("notepad_encrypt_password", {{"text", "pay 5 to bob  \r\n"}, {"password", "pw"}, {"signAs", " alice "}});
  ASSERT_TRUE(sealed.ok) << sealed.value.dump();
  EXPECT_EQ(own_names(), Value::array({"alice"}));
  const Answer opened = call("notepad_decrypt_password", {{"text", sealed.value.get<std::string>()}, {"password", "pw"}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  // What gets sealed is the signed block, so opening it gives that block as the plaintext, and the
  // bare message is found under verification.
  EXPECT_TRUE(opened.value["plaintext"].get<std::string>().starts_with("-----BEGIN BITNAMES SIGNED MESSAGE-----\n"));
  const core::Doc& v = opened.value["verification"];
  EXPECT_EQ(v["signer"].dump(), R"({"status":"verified","name":"alice","seq_id":"1"})");
  EXPECT_EQ(v["message"], "pay 5 to bob");
  EXPECT_EQ(v["verifying_key"], alice_vk_);
  EXPECT_EQ(v["signature_valid"], true);
  EXPECT_EQ(v["trusted"], true);

  // An empty password still signs (and remembers) first, then refuses.
  control("fake_requests", Value::array());
  const Answer no_password = call("notepad_encrypt_password", {{"text", "x"}, {"password", ""}, {"signAs", "alice"}});
  EXPECT_EQ(no_password.kind(), "invalid_input");
  EXPECT_EQ(no_password.message(), "Choose a password. Without one there is nothing protecting the message.");
  // A signer whose key is elsewhere.
  const Answer foreign = call("notepad_encrypt_password", {{"text", "x"}, {"password", "pw"}, {"signAs", "bob"}});
  EXPECT_EQ(foreign.kind(), "not_your_key");
  EXPECT_EQ(foreign.message(), "Your wallet doesn't hold the signing key for `bob`, so you can't sign as it.");
}

// ---- file containers ----

TEST_F(Workbench, APathHoldingNulIsRefusedBeforeAnythingIsReadOrWritten) {
  // The system's calls end a path at its first NUL: "doc.txt\0.bnsig" is doc.txt itself.
  write_all(at("doc.txt"), "the only copy");
  const std::string doc = at("doc.txt").string();
  // Built by count because the literal "\0" converted to a string would be empty: the conversion
  // stops at the first NUL.
  const std::string nul(1, '\0');
  struct Case {
    const char* cmd;
    Value args;
    // The argument that the refusal has to name. For a list of paths it is the name of the list,
    // "paths", not a position within it.
    const char* key;
  };
  const Case cases[] = {
      {"file_sign", {{"signer", "alice"}, {"path", doc + nul}}, "path"},
      {"file_encrypt", {{"recipient", "alice"}, {"path", doc + nul}}, "path"},
      {"file_verify", {{"path", doc}, {"signaturePath", doc + nul + "x"}}, "signaturePath"},
      {"file_decrypt", {{"path", doc}, {"outputDir", files_.path().string() + nul + "x"}}, "outputDir"},
      {"checksums_create", {{"paths", Value::array({doc + nul})}}, "paths"},
      {"checksums_create", {{"paths", Value::array({doc})}, {"outputPath", doc + nul + ".b3sums"}}, "outputPath"},
      {"checksums_verify", {{"path", doc + nul}}, "path"},
      {"vault_export", {{"path", doc + nul + ".vbak"}, {"passphrase", "correct horse"}}, "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const Answer a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok);
    // This rejection is a plain string without a kind, so value is compared directly. For the
    // first case it reads "invalid args `path` for command `file_sign`: a path cannot hold the
    // character NUL (U+0000)".
    EXPECT_EQ(a.value, fmt::format("invalid args `{}` for command `{}`: a path cannot hold the character NUL (U+0000)",
                                   c.key, c.cmd));
  }
  EXPECT_EQ(read_all(at("doc.txt")), "the only copy");
  std::vector<std::string> left;
  // The folder is listed in full, so a signature, container, checksum list or export written under
  // any name would show up here.
  for (const auto& e : fs::directory_iterator(files_.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"doc.txt"});
  EXPECT_TRUE(node_calls().empty());
}

TEST_F(Workbench, AnEmptyOutputOrSignaturePathMeansTheDefaultPlace) {
  // Not the folder the program runs in: what a blank field of the page sends.
  write_all(at("x.txt"), "contents");
  ASSERT_TRUE(call("file_encrypt", {{"recipient", "alice"}, {"path", at("x.txt").string()}}).ok);
  // Moving the original away frees its name. Were x.txt still there, the decrypted copy would be
  // called "x (2).txt" and the check of the default place would fail. The steps after this use the
  // x.txt that decryption puts back.
  fs::rename(at("x.txt"), at("kept.txt"));
  const Answer dec = call("file_decrypt", {{"path", at("x.txt.bnenc").string()}, {"outputDir", ""}});
  ASSERT_TRUE(dec.ok) << dec.value.dump();
  EXPECT_EQ(dec.value["output_path"], at("x.txt").string());
  const Answer list = call("checksums_create", {{"paths", Value::array({at("x.txt").string()})}, {"outputPath", ""}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_EQ(list.value["output_path"], at("checksums.b3sums").string());
  ASSERT_TRUE(call("file_sign", {{"signer", "alice"}, {"path", at("x.txt").string()}}).ok);
  const Answer verified = call("file_verify", {{"path", at("x.txt").string()}, {"signaturePath", ""}});
  ASSERT_TRUE(verified.ok) << verified.value.dump();
}

TEST_F(Workbench, FileEncryptionWritesTheContainerAndDecryptionANewFile) {
  std::string contents = "%PDF-1.7\n";
  // 31 is odd, so i * 31 % 256 goes through all 256 byte values in each run of 256 steps. The
  // contents thus hold NUL, line ends and bytes above 127, and any handling of them as text would
  // show.
  for (int i = 0; i < 5000; ++i) contents += static_cast<char>(i * 31 % 256);
  write_all(at("x.pdf"), contents);

  const Answer enc = call("file_encrypt", {{"recipient", "  alice "}, {"path", at("x.pdf").string()}});
  ASSERT_TRUE(enc.ok) << enc.value.dump();
  EXPECT_EQ(enc.value.dump(), core::Doc({{"output_path", at("x.pdf.bnenc").string()}, {"recipient", "alice"}, {"signer", nullptr}}).dump());

  const std::string container = read_all(at("x.pdf.bnenc"));
  // Bytes 8 to 11 are read below, so a shorter container has to stop the test here.
  ASSERT_GT(container.size(), 12u);
  EXPECT_EQ(container.substr(0, 8), "VUMOENC1");
  // The step through unsigned char matters where char is signed: the byte 0xFF would otherwise
  // widen to 0xFFFFFFFF and spoil the length put together from it.
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(container[i])); };
  // The length of the outer header, highest byte first: the bytes 00 00 01 2C mean 300. The header
  // itself begins at byte 12, after the 8 characters of the mark and these 4 bytes.
  const std::uint32_t h = b(8) << 24 | b(9) << 16 | b(10) << 8 | b(11);
  const std::string outer = container.substr(12, h);
  EXPECT_TRUE(outer.starts_with(fmt::format(R"({{"recipient":"alice","key":"{}","wrapped_key":")", alice_ek_))) << outer;
  EXPECT_NE(outer.find(R"(","nonce_b64":")"), std::string::npos);
  // The sealed part starts at 12 + h and is not padded or compressed, so the size can be worked
  // out exactly: 4 bytes, the inner header, the contents as long as they were, and 16 bytes more.
  EXPECT_EQ(container.size(), 12 + h + 4 + core::serialize_inner_header(core::file_inner_header(core::as_bytes(contents), "x.pdf")).size() +
                                  contents.size() + 16);

  // The node saw the lookup and one wrap of a 32-byte key as 44 base64 characters.
  const auto calls = node_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "bitname_data");
  EXPECT_EQ(calls[1]["method"], "encrypt_msg");
  EXPECT_EQ(calls[1]["params"][0], alice_ek_);
  const std::string wrapped_key = calls[1]["params"][1].get<std::string>();
  // 32 bytes make 11 groups of three, the last one padded, and each group becomes 4 characters:
  // 44. Only the key goes to the node; with two calls in the log, the contents were not sent.
  EXPECT_EQ(wrapped_key.size(), 44u);
  EXPECT_EQ(core::base64_decode(wrapped_key).value().size(), 32u);

  // x.pdf is still there, so the decrypted copy takes the next free name.
  const Answer dec = call("file_decrypt", {{"path", at("x.pdf.bnenc").string()}});
  ASSERT_TRUE(dec.ok) << dec.value.dump();
  EXPECT_EQ(dec.value.dump(), core::Doc({{"output_path", at("x (2).pdf").string()}, {"recipient", "alice"}, {"verification", nullptr}}).dump());
  EXPECT_EQ(read_all(at("x (2).pdf")), contents);
  EXPECT_EQ(read_all(at("x.pdf")), contents);

  // Recent names: the recipient, trimmed; nothing else remembered.
  EXPECT_EQ(own_names(), Value::array());

  // Encrypting again replaces the container.
  ASSERT_TRUE(call("file_encrypt", {{"recipient", "alice"}, {"path", at("x.pdf").string()}}).ok);
  EXPECT_NE(read_all(at("x.pdf.bnenc")), container);

  // Every flipped byte of the sealed part is refused, and nothing is written.
  for (std::size_t at_byte : {12 + static_cast<std::size_t>(h), container.size() / 2, container.size() - 1}) {
    std::string damaged = container;
    damaged[at_byte] = static_cast<char>(damaged[at_byte] ^ 0x01);
    write_all(at("damaged.bnenc"), damaged);
    const Answer bad = call("file_decrypt", {{"path", at("damaged.bnenc").string()}, {"outputDir", at("out").string()}});
    EXPECT_EQ(bad.kind(), "damaged_file");
    EXPECT_EQ(bad.message(), "the file is damaged: the contents don't match their checksum");
  }
  // The folder didn't exist before, so its absence shows that a refused container doesn't even get
  // its output folder made.
  EXPECT_FALSE(fs::exists(at("out")));
  write_all(at("plain.txt"), "not a container at all");
  EXPECT_EQ(call("file_decrypt", {{"path", at("plain.txt").string()}}).message(), "this file wasn't encrypted by Vumo");
}

TEST_F(Workbench, SignedContainersAndForeignOnes) {
  write_all(at("report.pdf"), "report body");
  const Answer enc = call("file_encrypt", {{"recipient", "alice"}, {"path", at("report.pdf").string()}, {"signAs", " alice "}});
  ASSERT_TRUE(enc.ok) << enc.value.dump();
  EXPECT_EQ(enc.value["signer"], "alice");
  EXPECT_EQ(own_names(), Value::array({"alice"}));
  // Recipient and signer are looked up separately even though both are alice, and the signature is
  // made before the key is wrapped. This has to be read before the decryption below, whose own
  // requests would join the list.
  EXPECT_EQ(node_methods(), (std::vector<std::string>{"bitname_data", "bitname_data", "sign_arbitrary_msg", "encrypt_msg"}));

  fs::create_directories(at("out"));
  const Answer dec = call("file_decrypt", {{"path", at("report.pdf.bnenc").string()}, {"outputDir", at("out").string()}});
  ASSERT_TRUE(dec.ok) << dec.value.dump();
  EXPECT_EQ(dec.value["output_path"], at("out/report.pdf").string());
  const core::Doc& v = dec.value["verification"];
  EXPECT_EQ(v["file_name"], "report.pdf");
  EXPECT_EQ(v["signed_file_name"], "report.pdf");
  EXPECT_EQ(v["content_matches"], true);
  EXPECT_EQ(v["trusted"], true);
  EXPECT_EQ(v["verification"]["signer"]["status"], "verified");

  // To a name whose key is in another wallet: sealed fine, but not ours to open.
  ASSERT_TRUE(call("file_encrypt", {{"recipient", "bob"}, {"path", at("report.pdf").string()}}).ok);
  const Answer foreign = call("file_decrypt", {{"path", at("report.pdf.bnenc").string()}, {"outputDir", at("out").string()}});
  EXPECT_EQ(foreign.kind(), "not_your_key");
  EXPECT_EQ(foreign.message(), "This file was encrypted for bob, and your wallet doesn't hold that key.");

  struct Case {
    std::string recipient, kind, message;
  } refusals[] = {
      {" \t", "invalid_input", "Enter a BitName."},
      {"al\tice", "invalid_input", "A BitName cannot contain control characters."},
      {"dave", "not_found", "no BitName called `dave` is registered"},
      {"carol", "not_found", "`carol` has not published an encryption key"},
  };
  for (const auto& c : refusals) {
    const Answer a = call("file_encrypt", {{"recipient", c.recipient}, {"path", at("report.pdf").string()}});
    EXPECT_EQ(a.kind(), c.kind) << c.recipient;
    EXPECT_EQ(a.message(), c.message) << c.recipient;
  }
}

TEST_F(Workbench, HostileInnerNamesStayInTheOutputFolder) {
  auto ours = client(fake_->url("/w"));
  // Builds the container in the test itself because file_encrypt would record the real name of a
  // file, and names such as ".." can't be had that way. The lambda holds a reference to ours,
  // which therefore has to live until the last container is made.
  const core::EncryptMsg wrap = [&](std::string_view key, std::string_view message) -> Result<std::string, core::NotepadError> {
    return rpc::encrypt_msg(*ours, key, message).value();
  };
  const std::string body = "payload";
  struct Case {
    std::string recorded, written;
  } cases[] = {{"../../evil.txt", "evil.txt"}, {"..\\..\\evil2.txt", "evil2.txt"}, {"..", "decrypted"}, {"bad\x01name", "bad_name"}};
  fs::create_directories(at("out"));
  for (const auto& c : cases) {
    const auto container =
        core::make_encrypted_file(core::file_inner_header(core::as_bytes(body), c.recorded), core::as_bytes(body), "alice", alice_ek_, wrap);
    ASSERT_TRUE(container.has_value());
    write_all(at("hostile.bnenc"), core::as_chars(*container));
    const Answer a = call("file_decrypt", {{"path", at("hostile.bnenc").string()}, {"outputDir", at("out").string()}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["output_path"], at("out/" + c.written).string()) << c.recorded;
    EXPECT_EQ(read_all(at("out/" + c.written)), body);
  }
  // This is where the first name would lead if it were simply joined to the output folder:
  // out/../../evil.txt is one level above files_.
  EXPECT_FALSE(fs::exists(files_.path().parent_path() / "evil.txt"));
}

TEST_F(Workbench, RecordedNamesTooLongForTheFolderAreShortened) {
  // 94 CJK characters are 282 bytes: a name another system holds, past this one's 255.
  const std::string recorded = repeated("\xE6\x96\x87", 94) + ".txt";
  auto ours = client(fake_->url("/w"));
  const core::EncryptMsg wrap = [&](std::string_view key, std::string_view message) -> Result<std::string, core::NotepadError> {
    return rpc::encrypt_msg(*ours, key, message).value();
  };
  const std::string body = "long-named payload";
  const auto container = core::make_encrypted_file(core::file_inner_header(core::as_bytes(body), recorded), core::as_bytes(body),
                                                   "alice", alice_ek_, wrap);
  ASSERT_TRUE(container.has_value());
  write_all(at("long.bnenc"), core::as_chars(*container));
  fs::create_directories(at("out"));

  // Cut between characters with room for a number, the extension kept; the second copy is numbered.
  const std::string stem = repeated("\xE6\x96\x87", 81);
  for (const std::string& expected : {stem + ".txt", stem + " (2).txt"}) {
    const Answer a = call("file_decrypt", {{"path", at("long.bnenc").string()}, {"outputDir", at("out").string()}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["output_path"], at("out/" + expected).string());
    EXPECT_LE(expected.size(), 255u);
    EXPECT_EQ(read_all(at("out/" + expected)), body);
  }
  // Exactly the two copies: no temporary file from either run may stay behind in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(at("out")), fs::directory_iterator()), 2);
}

TEST_F(Workbench, TheSizeLimitIsCheckedBeforeTheNode) {
  // One byte past the limit, so the test would notice a comparison that is off by one. The sparse
  // file is refused without a request to the node and without an output file.
  make_sparse(at("big.bin"), kLimit + 1);
  const Answer refused = call("file_encrypt", {{"recipient", "alice"}, {"path", at("big.bin").string()}});
  EXPECT_EQ(refused.kind(), "invalid_input");
  EXPECT_EQ(refused.message(), fmt::format("{} is 268435457 bytes; Vumo handles files up to 268435456 bytes", at("big.bin").string()));
  EXPECT_TRUE(node_methods().empty());
  EXPECT_FALSE(fs::exists(at("big.bin.bnenc")));
  const Answer sign_refused = call("file_sign", {{"signer", "alice"}, {"path", at("big.bin").string()}});
  EXPECT_EQ(sign_refused.message(), refused.message());

  fs::resize_file(at("big.bin"), kLimit);
  const Answer accepted = call("file_encrypt", {{"recipient", "alice"}, {"path", at("big.bin").string()}});
  ASSERT_TRUE(accepted.ok) << accepted.value.dump();
  // The headers and the seal come on top of the contents, so the container is larger than the
  // limit. The limit holds for the file going in, not for what is written.
  EXPECT_GT(fs::file_size(at("big.bin.bnenc")), kLimit);
  fs::remove(at("big.bin.bnenc"));

  // Node settings that give no client come first, even for a missing file.
  write_all(vumo_ / "config" / "settings.json", R"({"node":{"url":"ftp://nowhere"}})");
  const Answer settings = call("file_encrypt", {{"recipient", "alice"}, {"path", at("missing").string()}});
  EXPECT_FALSE(settings.ok);
  // The file doesn't exist either, so a file error here would mean that the path was looked at
  // before the settings.
  EXPECT_NE(settings.kind(), "file_io") << settings.value.dump();
}

// ---- file signatures ----

TEST_F(Workbench, FileSignaturesFollowTheFile) {
  write_all(at("report.pdf"), "the report");
  const Answer signed_file = call("file_sign", {{"signer", " alice "}, {"path", at("report.pdf").string()}});
  ASSERT_TRUE(signed_file.ok) << signed_file.value.dump();
  const std::string digest = core::blake3_hex(core::as_bytes(std::string_view("the report")));
  // The signer is given back trimmed. The digest is computed here from the same ten bytes, which
  // is also the "Size: 10" expected in the block below.
  EXPECT_EQ(signed_file.value.dump(),
            core::Doc({{"signature_path", at("report.pdf.bnsig").string()}, {"signer", "alice"}, {"blake3", digest}}).dump());
  const std::string block = read_all(at("report.pdf.bnsig"));
  EXPECT_TRUE(block.starts_with(fmt::format("-----BEGIN BITNAMES FILE SIGNATURE-----\nSigner: alice\nKey: {}\nFile: report.pdf\nSize: 10\nBLAKE3: {}\n",
                                            alice_vk_, digest)))
      << block;
  EXPECT_EQ(own_names(), Value::array({"alice"}));

  const Answer good = call("file_verify", {{"path", at("report.pdf").string()}});
  ASSERT_TRUE(good.ok) << good.value.dump();
  EXPECT_EQ(good.value["file_name"], "report.pdf");
  EXPECT_EQ(good.value["signed_file_name"], "report.pdf");
  EXPECT_EQ(good.value["content_matches"], true);
  EXPECT_EQ(good.value["trusted"], true);
  EXPECT_EQ(good.value["verification"]["signature_valid"], true);
  // The signed text is a fixed first line and the digest, without the file's name or size. That is
  // why a renamed copy with the same contents still passes further down.
  EXPECT_EQ(good.value["verification"]["message"], "vumo file v1\nblake3:" + digest);

  write_all(at("report.pdf"), "the report, changed");
  const Answer changed = call("file_verify", {{"path", at("report.pdf").string()}});
  ASSERT_TRUE(changed.ok) << changed.value.dump();
  EXPECT_EQ(changed.value["content_matches"], false);
  // Trust needs both a good signature and matching contents. The signature over the old digest
  // remains valid and its signer verified, so those two alone must not make the result trusted.
  EXPECT_EQ(changed.value["trusted"], false);
  EXPECT_EQ(changed.value["verification"]["signature_valid"], true);
  EXPECT_EQ(changed.value["verification"]["signer"]["status"], "verified");

  // A renamed copy checked against the old block.
  write_all(at("other.pdf"), "the report");
  const Answer renamed = call("file_verify", {{"path", at("other.pdf").string()}, {"signaturePath", at("report.pdf.bnsig").string()}});
  ASSERT_TRUE(renamed.ok);
  EXPECT_EQ(renamed.value["file_name"], "other.pdf");
  EXPECT_EQ(renamed.value["signed_file_name"], "report.pdf");
  EXPECT_EQ(renamed.value["trusted"], true);

  // Signature files that are no signature files.
  write_all(at("utf16.bnsig"), std::string("\xff\xfe-\0-\0", 6));
  const Answer sealed_text = call("notepad_encrypt_password", {{"text", "x"}, {"password", "p"}});
  // A well-formed block, but of another kind: it is text and has markers, so it gets past the
  // check above and has to be refused by its type.
  write_all(at("wrong.bnsig"), sealed_text.value.get<std::string>());
  EXPECT_EQ(call("file_verify", {{"path", at("other.pdf").string()}, {"signaturePath", at("utf16.bnsig").string()}}).message(),
            "the file is damaged: the signature file isn't text");
  const Answer wrong = call("file_verify", {{"path", at("other.pdf").string()}, {"signaturePath", at("wrong.bnsig").string()}});
  EXPECT_EQ(wrong.kind(), "damaged_file");
  EXPECT_TRUE(wrong.message().starts_with("the file is damaged: ")) << wrong.message();
  const Answer missing = call("file_verify", {{"path", at("nothing.pdf").string()}});
  EXPECT_EQ(missing.kind(), "file_io");
  // Neither file exists, and the message names the signature: it is read first, from the default
  // place, the file's path with ".bnsig" added.
  EXPECT_TRUE(missing.message().starts_with("cannot read " + at("nothing.pdf.bnsig").string() + ": ")) << missing.message();
  // The node checks a good signature while the file is hashed; a file that cannot be read is
  // still the answer.
  const Answer gone = call("file_verify", {{"path", at("gone.pdf").string()}, {"signaturePath", at("report.pdf.bnsig").string()}});
  EXPECT_EQ(gone.kind(), "file_io");
  EXPECT_TRUE(gone.message().starts_with("cannot read " + at("gone.pdf").string() + ": ")) << gone.message();

  const Answer foreign = call("file_sign", {{"signer", "bob"}, {"path", at("other.pdf").string()}});
  EXPECT_EQ(foreign.kind(), "not_your_key");
  // The refusal comes before anything is written, so no signature file is left that would look
  // like a result.
  EXPECT_FALSE(fs::exists(at("other.pdf.bnsig")));
  // The signer is looked up while the file is hashed; a file that cannot be read is still the
  // answer, before a name nobody registered.
  const Answer unread = call("file_sign", {{"signer", "nobody"}, {"path", at("gone.pdf").string()}});
  EXPECT_EQ(unread.kind(), "file_io");
  EXPECT_TRUE(unread.message().starts_with("cannot read " + at("gone.pdf").string() + ": ")) << unread.message();
  EXPECT_EQ(call("file_sign", {{"signer", "nobody"}, {"path", at("other.pdf").string()}}).kind(), "not_found");
}

TEST_F(Workbench, SignaturesOfNamesWithLineBreaksReadBack) {
  struct Case {
    std::string name, recorded;
  } cases[] = {
      {"two\nlines.txt", "two_lines.txt"},
      {"carriage\rreturn.txt", "carriage_return.txt"},
      {"ends in a break\n", "ends in a break_"},
  };
  for (const auto& c : cases) {
    write_all(at(c.name), "signed contents");
    const Answer signed_file = call("file_sign", {{"signer", "alice"}, {"path", at(c.name).string()}});
    ASSERT_TRUE(signed_file.ok) << signed_file.value.dump();
    EXPECT_EQ(signed_file.value["signature_path"], at(c.name + ".bnsig").string());
    // The Size line must follow directly after the recorded name, which shows that no part of the
    // name spilled onto a line of its own. "signed contents" is 15 bytes long.
    EXPECT_NE(read_all(at(c.name + ".bnsig")).find("\nFile: " + c.recorded + "\nSize: 15\n"), std::string::npos);

    const Answer verified = call("file_verify", {{"path", at(c.name).string()}});
    ASSERT_TRUE(verified.ok) << verified.value.dump();
    EXPECT_EQ(verified.value["file_name"], c.name);
    EXPECT_EQ(verified.value["signed_file_name"], c.recorded);
    EXPECT_EQ(verified.value["content_matches"], true);
    EXPECT_EQ(verified.value["trusted"], true);
  }
}

// ---- checksum lists ----

TEST_F(Workbench, FileNamesCannotForgeChecksumLines) {
  const std::string evil = "contents the attacker wants vouched for";
  // A file name that holds a line break followed by what looks like a complete entry for
  // victim.txt with another digest. Written unescaped, it would add a fifth line to the list.
  const std::string forging = "x\n" + core::blake3_hex(core::as_bytes(evil)) + "  victim.txt";
  const std::string names[] = {forging, "victim.txt", "back\\slash.txt", "carriage\rreturn.txt"};
  Value paths = Value::array();
  for (const auto& n : names) {
    write_all(at(n), "contents of " + n);
    paths.push_back(at(n).string());
  }
  const Answer created = call("checksums_create", {{"paths", paths}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_EQ(created.value["files"], 4);
  const std::string list = read_all(at("checksums.b3sums"));
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 4) << list;

  // b3sum checks exactly the four files; so do we, with the names as they are on disk.
  const std::string check = fmt::format("cd '{}' && b3sum --check checksums.b3sums", files_.path().string());
  const auto [status, out] = shell(check);
  EXPECT_EQ(status, 0) << out;
  // In b3sum's notation a line whose name is escaped starts with a backslash, a line feed is
  // written as \n and a backslash is doubled. A carriage return is left as it is.
  EXPECT_EQ(out, "\\x\\n" + core::blake3_hex(core::as_bytes(evil)) + "  victim.txt: OK\nvictim.txt: OK\n"
                 "\\back\\\\slash.txt: OK\ncarriage\rreturn.txt: OK\n");
  // Runs the check anew each time it is called, so the same comparison can be made before and
  // after victim.txt is changed. Results come in the order of the list.
  const auto outcomes = [&] {
    const Answer report = call("checksums_verify", {{"path", at("checksums.b3sums").string()}});
    EXPECT_TRUE(report.ok) << report.value.dump();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& entry : report.value["checked"])
      seen.emplace_back(entry["file_name"].get<std::string>(), entry["outcome"].get<std::string>());
    return seen;
  };
  EXPECT_EQ(outcomes(), (std::vector<std::pair<std::string, std::string>>{
                            {forging, "ok"}, {"victim.txt", "ok"}, {"back\\slash.txt", "ok"}, {"carriage\rreturn.txt", "ok"}}));

  // The victim swapped for what the forged line named: both readers call it changed.
  write_all(at("victim.txt"), evil);
  EXPECT_NE(shell(check + " --quiet").first, 0);
  EXPECT_EQ(outcomes(), (std::vector<std::pair<std::string, std::string>>{
                            {forging, "ok"}, {"victim.txt", "changed"}, {"back\\slash.txt", "ok"}, {"carriage\rreturn.txt", "ok"}}));
}

TEST_F(Workbench, ChecksumListsPassB3sumAndReportEachFile) {
  const std::string files[] = {"a.txt", "b.bin", "c d.txt", "empty"};
  for (const auto& f : files) write_all(at(f), f == "empty" ? "" : "contents of " + f);
  fs::create_directories(at("sub"));
  write_all(at("sub/a.txt"), "another a");

  Value paths = Value::array();
  for (const auto& f : files) paths.push_back(at(f).string());
  const Answer created = call("checksums_create", {{"paths", paths}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_EQ(created.value.dump(), core::Doc({{"output_path", at("checksums.b3sums").string()}, {"files", 4}}).dump());
  // system() gives a raw wait status, and 0 means that the command ran and exited with 0. The list
  // holds bare names, so b3sum has to be run from the folder the files are in.
  EXPECT_EQ(std::system(fmt::format("cd '{}' && b3sum --check --quiet checksums.b3sums", files_.path().string()).c_str()), 0);

  write_all(at("b.bin"), "changed");
  fs::remove(at("c d.txt"));
  fs::remove(at("empty"));
  fs::create_directories(at("empty"));  // a folder where a file was
  const Answer report = call("checksums_verify", {{"path", at("checksums.b3sums").string()}});
  ASSERT_TRUE(report.ok) << report.value.dump();
  // Changed, missing and unreadable files all count as failed, but the call itself is still
  // answered with ok: a bad file is a finding, not an error of the command.
  EXPECT_EQ(report.value.dump(), R"({"checked":[{"file_name":"a.txt","outcome":"ok"},{"file_name":"b.bin","outcome":"changed"},)"
                                 R"({"file_name":"c d.txt","outcome":"missing"},{"file_name":"empty","outcome":"unreadable"}],"ok":1,"failed":3})");

  // Lists written elsewhere: upper-case digests, CR LF, blank lines, folders in names.
  const std::string a_hex = core::blake3_hex(core::as_bytes(std::string_view("contents of a.txt")));
  std::string upper = a_hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_all(at("mixed.b3sums"), "\r\n" + upper + "  a.txt\r\n\n" + a_hex + "  ../elsewhere/a.txt\n");
  // No "elsewhere" folder is made by this test, yet that entry comes out as ok: the file is looked
  // for by its last name part beside the list, while the report shows the name as the list has it.
  EXPECT_EQ(call("checksums_verify", {{"path", at("mixed.b3sums").string()}}).value.dump(),
            R"({"checked":[{"file_name":"a.txt","outcome":"ok"},{"file_name":"../elsewhere/a.txt","outcome":"ok"}],"ok":2,"failed":0})");
  // One space between digest and name where the form asks for two. A line that can't be read fails
  // the whole list instead of being skipped, as skipping would hide a file that was not checked.
  write_all(at("bad.b3sums"), a_hex + " a.txt\n");
  const Answer bad = call("checksums_verify", {{"path", at("bad.b3sums").string()}});
  EXPECT_EQ(bad.kind(), "damaged_file");
  EXPECT_EQ(bad.message(), fmt::format("the file is damaged: line `{} a.txt` is not `<hash>  <name>`", a_hex));

  // Where the list goes.
  const Answer to_path = call("checksums_create", {{"paths", Value::array()}, {"outputPath", at("none.b3sums").string()}});
  ASSERT_TRUE(to_path.ok);
  EXPECT_EQ(to_path.value["files"], 0);
  EXPECT_EQ(read_all(at("none.b3sums")), "");
  // Without an output path the place of the list is taken from the files. No files give no folder,
  // and "/" is no file with a folder around it, so both are refused. With an output path, as
  // above, even an empty list can be written.
  for (const Value& p : {Value::array(), Value::array({"/"})}) {
    const Answer none = call("checksums_create", {{"paths", p}});
    EXPECT_EQ(none.kind(), "invalid_input");
    EXPECT_EQ(none.message(), "Choose some files first.");
  }
  // A failing file leaves the earlier list as it was.
  const std::string before = read_all(at("checksums.b3sums"));
  make_sparse(at("huge"), kLimit + 1);
  // a.txt comes first and can be hashed, then the second file is refused for its size. Finding the
  // old list untouched shows that nothing is written until each file has been dealt with.
  const Answer too_big = call("checksums_create", {{"paths", {at("a.txt").string(), at("huge").string()}}});
  EXPECT_EQ(too_big.message(), fmt::format("{} is 268435457 bytes; Vumo handles files up to 268435456 bytes", at("huge").string()));
  EXPECT_EQ(read_all(at("checksums.b3sums")), before);
  EXPECT_TRUE(node_methods().empty());
}

// ---- large files ----

// One call to a vumo-headless that is kept running after it answered (its input stays open), so
// that its peak resident memory can still be read from /proc.
struct MeasuredCall {
  Answer answer;
  // In KiB. It stays at -1 if the process didn't start or couldn't be sent its request, which is
  // why the tests ask for more than 0 as well as for the upper bound: -1 alone would pass the
  // latter.
  long peak_kib = -1;
};

// Adds calls whose memory use can be measured to the fixture above, along with a helper that makes
// a container near the size limit. Its tests show that big files go through the program piece by
// piece, and what remains when it is killed halfway.
class WorkbenchLarge : public Workbench {
 protected:
  // 267386880 bytes, one mebibyte below kLimit, so the file is about as large as the program
  // accepts.
  static constexpr std::uint64_t kLarge = 255ull << 20;

  headless::testing::HeadlessLaunch launch() const {
    headless::testing::HeadlessLaunch l;
    l.env = headless::testing::headless_dir_env(vumo_.path());
    l.err = headless::testing::HeadlessLaunch::Err::file;
    l.err_file = vumo_.path() / "headless.log";
    l.err_append = true;
    return l;
  }
  static std::string request(const std::string& cmd, const Value& args) {
    return Value{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  }

  MeasuredCall measured_call(const std::string& cmd, const Value& args) {
    headless::testing::HeadlessProcess process(launch());
    MeasuredCall out;
    if (!process.started() || !process.write_input(request(cmd, args))) return out;
    // From here on the descriptor belongs to the stream, and the fclose() below closes it.
    FILE* lines = ::fdopen(process.release_out(), "r");
    char* line = nullptr;
    std::size_t cap = 0;
    // getline() allocates the buffer and enlarges it as needed, keeping it from one round to the
    // next, so it is freed once after the loop. Lines without an id are events and are skipped.
    while (::getline(&line, &cap, lines) > 0) {
      core::Doc parsed = core::Doc::parse(line, nullptr, false);
      if (!parsed.is_object() || !parsed.contains("id")) continue;
      out.answer = parsed.contains("ok") ? Answer{true, parsed["ok"]} : Answer{false, parsed.value("reject", core::Doc())};
      break;
    }
    std::free(line);
    // VmHWM is the highest resident memory so far. It has to be read before the input is closed: a
    // process that has ended no longer has memory figures in /proc.
    out.peak_kib = headless::testing::proc_status_kib(process.pid(), "VmHWM");
    // The end of its input is what lets the process finish. wait() before this would hang.
    process.close_input();
    std::fclose(lines);
    const int status = process.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
  }

  // A sparse file of kLarge bytes with a few written bytes, and its container.
  void make_large_container() {
    make_sparse(at("big.bin"), kLarge);
    {
      // Opened for reading and writing so that the file isn't cut to nothing, as a plain output
      // stream would do. The marks lie at the start, at a third and at kLarge - 5, where the 4
      // characters end one byte before the end and leave the size as it was. A piece put in the
      // wrong place would move them.
      std::fstream f(at("big.bin"), std::ios::in | std::ios::out | std::ios::binary);
      for (std::uint64_t offset : {std::uint64_t{0}, kLarge / 3, kLarge - 5}) {
        f.seekp(static_cast<std::streamoff>(offset));
        f << "mark";
      }
    }
    const MeasuredCall enc = measured_call("file_encrypt", {{"recipient", "alice"}, {"path", at("big.bin").string()}});
    // A failed ASSERT leaves only this helper, not the test that called it. encrypt_peak_kib_ then
    // keeps its -1.
    ASSERT_TRUE(enc.answer.ok) << enc.answer.value.dump();
    encrypt_peak_kib_ = enc.peak_kib;
  }
  long encrypt_peak_kib_ = -1;
};

TEST_F(WorkbenchLarge, FilesOfTwoHundredFiftyFiveMebibytesNeedLittleMemory) {
  make_large_container();
  RecordProperty("file_encrypt_peak_kib", std::to_string(encrypt_peak_kib_));
  EXPECT_GT(encrypt_peak_kib_, 0);
  // 32 MiB is about an eighth of the file, so holding the contents in memory even once would go
  // well past it.
  EXPECT_LE(encrypt_peak_kib_, 32 * 1024) << "file_encrypt peak resident memory";
  fs::create_directories(at("out"));
  const MeasuredCall dec = measured_call("file_decrypt", {{"path", at("big.bin.bnenc").string()}, {"outputDir", at("out").string()}});
  ASSERT_TRUE(dec.answer.ok) << dec.answer.value.dump();
  RecordProperty("file_decrypt_peak_kib", std::to_string(dec.peak_kib));
  EXPECT_GT(dec.peak_kib, 0);
  EXPECT_LE(dec.peak_kib, 32 * 1024) << "file_decrypt peak resident memory";
  EXPECT_EQ(dec.answer.value["output_path"], at("out/big.bin").string());
  EXPECT_EQ(fs::file_size(at("out/big.bin")), kLarge);
  // cmp compares the two files byte by byte outside the test process. The word is printed only if
  // cmp finds no difference, so a failure to run it can't pass for equality.
  EXPECT_EQ(shell(fmt::format("cmp '{}' '{}' && echo same", at("big.bin").string(), at("out/big.bin").string())).second, "same\n");
}

TEST_F(WorkbenchLarge, SigningALargeFileNeedsLittleMemory) {
  make_sparse(at("big.bin"), kLarge);
  {
    std::fstream f(at("big.bin"), std::ios::in | std::ios::out | std::ios::binary);
    // The first two offsets are odd, so these marks don't start at the edge of a block, and the
    // last one ends exactly at the end of the file.
    for (std::uint64_t offset : {std::uint64_t{7}, kLarge / 2 + 1, kLarge - 4}) {
      f.seekp(static_cast<std::streamoff>(offset));
      f << "mark";
    }
  }
  const MeasuredCall signed_file = measured_call("file_sign", {{"signer", "alice"}, {"path", at("big.bin").string()}});
  ASSERT_TRUE(signed_file.answer.ok) << signed_file.answer.value.dump();
  RecordProperty("file_sign_peak_kib", std::to_string(signed_file.peak_kib));
  EXPECT_GT(signed_file.peak_kib, 0);
  EXPECT_LE(signed_file.peak_kib, 32 * 1024) << "file_sign peak resident memory";

  // Computed in the test's own process, so the digest in the answer and the one in the signature
  // block are both held against a separate run over the file.
  const auto digest = core::file_blake3_hex(at("big.bin"), 0);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(signed_file.answer.value["blake3"], *digest);
  const auto block = core::armor_read_file_signature(read_all(at("big.bin.bnsig")));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->size, kLarge);
  EXPECT_EQ(block->blake3, *digest);
  EXPECT_EQ(block->file, "big.bin");
  const MeasuredCall verified = measured_call("file_verify", {{"path", at("big.bin").string()}});
  ASSERT_TRUE(verified.answer.ok) << verified.answer.value.dump();
  EXPECT_EQ(verified.answer.value["content_matches"], true);
  EXPECT_EQ(verified.answer.value["verification"]["signature_valid"], true);
}

// A checksum list may name files past the size limit; each is hashed in pieces, never held whole.
TEST_F(WorkbenchLarge, CheckingAListOfHugeFilesNeedsLittleMemory) {
  // 512 MiB, twice what file_encrypt and file_sign accept, so this passes only if checking a list
  // is free of that limit.
  constexpr std::uint64_t kHuge = 512ull << 20;
  make_sparse(at("huge.bin"), kHuge);
  {
    std::fstream f(at("huge.bin"), std::ios::in | std::ios::out | std::ios::binary);
    for (std::uint64_t offset : {std::uint64_t{3}, kHuge / 3, kHuge - 2}) {
      f.seekp(static_cast<std::streamoff>(offset));
      f << "mark";
    }
  }
  // The list comes from b3sum itself, so the digest of the large file is not one that our own code
  // produced.
  const auto [status, listed] = shell(fmt::format("cd '{}' && b3sum huge.bin", files_.path().string()));
  ASSERT_EQ(status, 0) << "b3sum is needed for this test";
  write_all(at("huge.b3sums"), listed);
  const MeasuredCall checked = measured_call("checksums_verify", {{"path", at("huge.b3sums").string()}});
  ASSERT_TRUE(checked.answer.ok) << checked.answer.value.dump();
  EXPECT_EQ(checked.answer.value["ok"], 1);
  EXPECT_EQ(checked.answer.value["failed"], 0);
  RecordProperty("checksums_verify_peak_kib", std::to_string(checked.peak_kib));
  EXPECT_GT(checked.peak_kib, 0);
  EXPECT_LE(checked.peak_kib, 32 * 1024) << "checksums_verify peak resident memory";
}

TEST_F(WorkbenchLarge, AKilledDecryptionLeavesNothingUnderTheOutputName) {
  make_large_container();
  fs::create_directories(at("out"));
  // measured_call() would wait for the answer, but here the process has to be stopped in the
  // middle of its work, so it is started by hand.
  headless::testing::HeadlessProcess process(launch());
  ASSERT_TRUE(process.started());
  ASSERT_TRUE(process.write_input(request("file_decrypt", {{"path", at("big.bin.bnenc").string()}, {"outputDir", at("out").string()}})));
  // Killed once part of the contents has been written: the file being written is found among
  // the process's descriptors, nameless ("#<inode> (deleted)" in the folder) where the file
  // system allows, else under a hidden name.
  bool partly_written = false, nameless = false;
  const fs::path descriptors = fmt::format("/proc/{}/fd", process.pid());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!partly_written && std::chrono::steady_clock::now() < give_up) {
    std::error_code ec;
    // The process opens and closes files while we look, so a descriptor can vanish between being
    // listed and being read. The error codes turn that into a skipped entry instead of an
    // exception.
    for (const auto& fd : fs::directory_iterator(descriptors, ec)) {
      const fs::path target = fs::read_symlink(fd.path(), ec);
      if (ec || target.parent_path() != at("out")) continue;
      struct stat st {};
      // stat() on an entry in /proc follows it to the open file itself, which works even when that
      // file has no name in any folder.
      if (::stat(fd.path().c_str(), &st) != 0) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // More than 1 MiB shows that contents have been written, and less than kLarge that they
      // aren't complete yet. A file that has reached its full size no longer counts as being in
      // the middle.
      if (size > (1u << 20) && size < kLarge) {
        partly_written = true;
        nameless = target.filename().string().starts_with("#");
      }
    }
    if (!partly_written) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  process.kill_now();
  // Checked only after the kill, so the process is stopped even if it was not caught while writing
  // within the 60 seconds.
  ASSERT_TRUE(partly_written);
  EXPECT_FALSE(fs::exists(at("out/big.bin")));
  // The kernel frees a nameless file once its last descriptor is closed, so in that case the
  // folder has to be empty. Otherwise a partial file may remain, but only under a name that starts
  // with a dot and can't be taken for the finished one.
  for (const auto& entry : fs::directory_iterator(at("out"))) {
    EXPECT_FALSE(nameless) << "a nameless file left " << entry.path();
    EXPECT_TRUE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

}  // namespace
}  // namespace vumo
