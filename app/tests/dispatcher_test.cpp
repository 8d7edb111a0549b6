/*
 * Checks the way from a command name and its payload to a single answer. The name is looked up in
 * a sorted table, the arguments are read by key in parameter order, the body runs on an executor,
 * and its outcome is written as JSON for the caller's callback. Most tests use dispatch(), which
 * queues the job and runs it after invoke has returned, so an answer given too early is noticed.
 * Some use the product's own table and others build a small one with known bodies. One test uses a
 * real thread pool to show that calls do not wait for each other.
 */
#include "vumo/app/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vumo/app/tasks/background.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/services/thread_pool.hpp"

namespace vumo::app {

// gtest finds this through the namespace of CommandAnswer, so it has to stay in vumo::app; inside
// the unnamed namespace below it would not be found and failures would print raw bytes.
void PrintTo(const CommandAnswer& a, std::ostream* os) { *os << (a.ok ? "ok " : "reject ") << a.json; }

namespace {

// Keeps posted jobs until the test runs them: shows that invoke itself never answers.
class QueueExecutor final : public Executor {
 public:
  void post(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  // The list is moved out before the loop, so a job that posts another one does not change the
  // vector being walked. Such a job waits for the next run_all.
  void run_all() {
    auto pending = std::move(jobs);
    jobs.clear();
    for (auto& job : pending) job();
  }
  std::vector<std::function<void()>> jobs;
};

// A text that does not parse marks the test as failed but does not stop it; the caller then goes
// on with an empty node.
core::JsonNode args(std::string_view text) {
  auto node = core::json_parse(text);
  EXPECT_TRUE(node) << text;
  return node ? *node : core::JsonNode{};
}

// known is what invoke returned. The answers are kept in a vector so that a second answer to one
// call would show up.
struct Dispatched {
  bool known = false;
  std::vector<CommandAnswer> answers;
};

// Builds a fresh dispatcher with an empty context, so bodies run without an app state. The
// callback holds a reference to the local result, which is fine because run_all finishes before
// this function returns.
Dispatched dispatch(const std::shared_ptr<const CommandTable>& table, std::string name, CommandPayload payload) {
  auto executor = std::make_shared<QueueExecutor>();
  Dispatcher dispatcher(table, CommandContext{}, executor);
  Dispatched out;
  out.known = dispatcher.invoke(
      CommandCall{std::move(name), std::move(payload), [&out](CommandAnswer a) { out.answers.push_back(a); }});
  EXPECT_TRUE(out.answers.empty()) << "answered inside invoke";
  executor->run_all();
  return out;
}

// Built on first use and then shared by the tests; it is const, so no test can change it for
// another.
std::shared_ptr<const CommandTable> product_table() {
  static const auto table = std::make_shared<const CommandTable>(build_command_table());
  return table;
}

// Arguments of every type the table reads, so each command's reading succeeds and its task goes on.
core::JsonNode every_argument() {
  // Commands that share a key also share its value. Keys a command does not read are ignored,
  // which is what lets one object serve the whole table. A new command with a required key not
  // listed here is answered with an argument rejection and fails the tests that sweep the table.
  return args(R"({"paths":["a"],"recipients":["a"],"path":"p","recipient":"r","signer":"s",
                  "text":"t","password":"pw","name":"n","phrase":"w","signing":true,
                  "encryption":false,"publish":{"signing_key":true,"encryption_key":true},
                  "update":{"node":{},"network":{},"hub":{}},"useIt":true,"txid":"x","to":"a","sats":1,"feeSats":1,
                  "mainchainAddress":"m","mainchainFeeSats":1,"passphrase":"pp","note":"n","afterMinutes":1,
                  "document":{},"profiles":{"resolver_url":null,"allow_private":false},
                  "url":"u","once":true,"query":"q","from":"f","priceSats":1,
                  "author":"a","channel":{"kind":"broadcast"},"chat":{"hubs":[],"use_mailbox":true}})");
}

// The answer of a command that has no body set in its table.
const std::string kUnavailable =
    R"({"kind":"unsupported","message":"This command isn't available in this build yet."})";

TEST(CommandNames, TableIsOrderedByLengthThenBytesAndEveryNameFindsItself) {
  std::set<std::size_t> lengths;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto name = kCommandNames[i];
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
        << name;
    // Getting its own index back for each name also rules out duplicates: two equal names would
    // both give the same index, and one of them would fail.
    EXPECT_EQ(find_command(name), i) << name;
    if (i > 0) {
      EXPECT_TRUE(detail::shorter_then_bytes(kCommandNames[i - 1], name)) << name;
    }
    lengths.insert(name.size());
  }
  // A std::set is sorted, so its ends are the shortest and the longest name length. The gaps at 7
  // and 25 matter to the lookup test below, which tries names of those lengths.
  EXPECT_EQ(*lengths.begin(), 6u);
  EXPECT_EQ(*lengths.rbegin(), 26u);
  EXPECT_FALSE(lengths.contains(7));
  EXPECT_FALSE(lengths.contains(25));
  EXPECT_EQ(find_command("contact_trust_current_keys"), kCommandCount - 1);
  EXPECT_EQ(find_command("unlock"), 0u);
}

TEST(CommandRows, EveryCommandThatSealsAVaultIsRefusedWhileLockedBeforeItsBodyRuns) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "config");
  std::filesystem::create_directories(dir / "data");
  Runtime runtime(1, 1);
  auto state = create_app_state(dir / "config", dir / "data", std::make_shared<testing::FakeCredentialStore>(),
                                "app.vumo.Vumo.test");
  TaskContext task{};
  task.state = state;
  task.runtime = &runtime;
  // Runs directly on the test's thread, so startup has returned before the first command is
  // called.
  startup_task(task, std::stop_token{});
  const CommandContext context{state, nullptr, nullptr, &runtime};
  const auto table = product_table();
  // Calls the handler directly, past the dispatcher, so the answer is the return value and the
  // callback can stay empty. The lookup is dereferenced unchecked: the name must be a command.
  const auto call = [&](std::string_view name, const core::JsonNode& payload) {
    return table->handler(*find_command(name))(CommandCall{std::string(name), payload, {}}, context);
  };
  // Sets a passphrase and then locks, so the loop below meets a locked vault.
  ASSERT_TRUE(call("lock_set", args(R"({"passphrase":"a passphrase of some length"})")).ok);
  ASSERT_TRUE(call("lock_now", args("{}")).ok);

  const std::string unlock_first = R"({"kind":"invalid_input","message":"Unlock Vumo first, so this can be saved."})";
  std::size_t sealing = 0;
  for (const auto& row : kCommandRows) {
    if (row.seals == VaultStores::None) continue;
    ++sealing;
    // The payload holds the arguments the command needs, so a missing one cannot be the cause of
    // the refusal. Comparing the whole answer shows that the lock check came first and the body
    // did not answer.
    EXPECT_EQ(call(row.name, every_argument()), (CommandAnswer{false, unlock_first})) << row.name;
  }
  // Keeps the loop from passing with nothing checked. The number has to be changed whenever a
  // command starts or stops sealing a store.
  EXPECT_EQ(sealing, 17u);
  // A row that seals nothing goes on to its body, which answers for itself.
  EXPECT_EQ(call("lock_status", args("{}")), (CommandAnswer{true, R"({"state":"locked","after_minutes":0})"}));
  EXPECT_NE(call("contacts_overview", args("{}")).json, unlock_first);
}

TEST(Dispatcher, MatchesNamesExactly) {
  struct Case {
    std::string name;
    bool known;
  };
  // The names sit close to real ones: other case, spaces at either end, one letter more or less.
  // The last is built with an explicit length, so its NUL counts as a seventh character; a
  // comparison that stopped at the NUL would take it for "unlock".
  const std::vector<Case> cases = {
      {"unlock", true},
      {"Unlock", false},
      {"unlock ", false},
      {" unlock", false},
      {"unlockx", false},
      {"lock_no", false},                      // seven characters: no name has that length
      {"contact_trust_current_keysx", false},  // 27 characters
      {"contact_trust_current_key", false},
      {"", false},
      {"lock_now", true},
      {"contact_trust_current_keys", true},
      {std::string("unlock\0", 7), false},
  };
  for (const auto& c : cases) {
    const auto out = dispatch(product_table(), c.name, args("{}"));
    EXPECT_EQ(out.known, c.known) << c.name;
    if (c.known) {
      // The command's own task answered: without a state and arguments, with a refusal.
      ASSERT_EQ(out.answers.size(), 1u) << c.name;
      EXPECT_FALSE(out.answers[0].ok) << c.name;
    } else {
      EXPECT_TRUE(out.answers.empty()) << c.name;  // the framework answers an unknown name
    }
  }
  // The name is put in unchanged, so its trailing space gives two spaces before "not found".
  EXPECT_EQ(command_not_found_text("unlock "), "Command unlock  not found");
  EXPECT_EQ(command_not_found_text("Unlock"), "Command Unlock not found");
}

TEST(Dispatcher, EveryCommandIsDispatchedAndAnswersOnce) {
  for (const auto name : kCommandNames) {
    const auto out = dispatch(product_table(), std::string(name), every_argument());
    EXPECT_TRUE(out.known) << name;
    ASSERT_EQ(out.answers.size(), 1u) << name;
    // Without a state every body (or its stand-in) answers with an error object, never with an
    // argument rejection.
    EXPECT_FALSE(out.answers[0].ok) << name;
    // An argument rejection is a JSON string and starts with a quote, so this prefix tells an
    // error object from a body apart from it.
    EXPECT_TRUE(out.answers[0].json.starts_with(R"({"kind":)")) << name << ": " << out.answers[0].json;
    // Every command of the program has its body.
    EXPECT_NE(out.answers[0].json, kUnavailable) << name;
  }
}

TEST(Dispatcher, ArgumentsAreReadByKeyInParameterOrder) {
  struct Case {
    std::string command;
    CommandPayload payload;
    std::string rejection;  // empty: the arguments were read and the body answered
  };
  // Rejections travel as a JSON string, so the expected text needs the same quoting and escaping,
  // as for the quotes around bob below.
  const auto text = [](std::string s) { return json_string_text(s); };
  // Reading stops at the first argument that fails: with {} both are missing and signer is named,
  // since it comes before text. An array counts as an object without the key, while a bytes
  // payload has its own wording. An optional argument may be absent or null, but a value of the
  // wrong type is still refused. my_identities takes an empty bytes payload because it reads no
  // arguments.
  const std::vector<Case> cases = {
      {"notepad_sign", args(R"({"signer":"alice"})"),
       text("invalid args `text` for command `notepad_sign`: command notepad_sign missing required key text")},
      {"notepad_sign", args(R"({"text":"hello"})"),
       text("invalid args `signer` for command `notepad_sign`: command notepad_sign missing required key signer")},
      {"notepad_sign", args("{}"),
       text("invalid args `signer` for command `notepad_sign`: command notepad_sign missing required key signer")},
      {"notepad_sign", args(R"({"signer":5,"text":true})"),
       text("invalid args `signer` for command `notepad_sign`: invalid type: integer `5`, expected a string")},
      {"notepad_sign", args(R"({"signer":"a","text":null})"),
       text("invalid args `text` for command `notepad_sign`: invalid type: null, expected a string")},
      {"notepad_sign", args("[\"a\",\"b\"]"),
       text("invalid args `signer` for command `notepad_sign`: command notepad_sign missing required key signer")},
      {"notepad_sign", core::Bytes{1, 2, 3},
       text("invalid args `signer` for command `notepad_sign`: command notepad_sign expected a value for key "
            "signer but the IPC call used a bytes payload")},
      {"notepad_sign", args(R"({"signer":"a","text":"t","extra":1})"), ""},
      // A repeated key keeps its last value, as in a parsed JSON value.
      {"notepad_sign", args(R"({"signer":5,"signer":"a","text":"t"})"), ""},
      {"notepad_encrypt", args(R"({"recipient":"bob","text":"t"})"), ""},
      {"notepad_encrypt", args(R"({"recipient":"bob","text":"t","signAs":null})"), ""},
      {"notepad_encrypt", args(R"({"recipient":"bob","text":"t","signAs":1.5})"),
       text("invalid args `signAs` for command `notepad_encrypt`: invalid type: floating point `1.5`, expected a "
            "string")},
      {"notepad_encrypt_many", args(R"({"recipients":"bob","text":"t"})"),
       text("invalid args `recipients` for command `notepad_encrypt_many`: invalid type: string \"bob\", expected a "
            "sequence")},
      {"my_identities", core::Bytes{}, ""},
  };
  for (const auto& c : cases) {
    const auto out = dispatch(product_table(), c.command, c.payload);
    ASSERT_TRUE(out.known);
    ASSERT_EQ(out.answers.size(), 1u);
    if (c.rejection.empty())  // read: the body (here without a state) answered with an error object
      EXPECT_TRUE(out.answers[0].json.starts_with(R"({"kind":)")) << c.command << ": " << out.answers[0].json;
    else
      EXPECT_EQ(out.answers[0], (CommandAnswer{false, c.rejection})) << c.command;
  }
}

TEST(Dispatcher, BodiesGetTheirArgumentsAndTheirOutcomeAnswersTheCall) {
  CommandTable table;
  // The types, the keys and the body's parameters are matched by position, so the three lists must
  // keep the same order. The caller's payload is matched by key: the first case below sends
  // recipients before text.
  table.add<std::string, std::optional<std::string>, std::vector<std::string>>(
      "notepad_encrypt_many", {"text", "signAs", "recipients"},
      [](const CommandContext&, std::string text, std::optional<std::string> sign_as,
         std::vector<std::string> recipients) -> CommandOutcome {
        // A Doc keeps its keys in the order they are set, hence zeta before alpha in the answer.
        core::Doc reply = core::Doc::object();
        reply["zeta"] = text;
        reply["alpha"] = sign_as ? core::Doc(*sign_as) : core::Doc(nullptr);
        reply["recipients"] = recipients;
        return reply;
      });
  table.add<>("lock_now", {}, [](const CommandContext&) -> CommandOutcome {
    CommandError e = command_error_new(CommandErrorKind::NotFound, "gone");
    // Unlike a Doc, this comes out sorted: b is set first, yet the answer has a before b, and data
    // before kind and message.
    e.data = core::Value{{"b", 1}, {"a", 2}};
    return Unexpected(e);
  });
  table.add<>("lock_status", {}, [](const CommandContext&) -> CommandOutcome {
    return Unexpected(command_error_new(CommandErrorKind::Blocked, "no"));
  });
  // The byte 0xff cannot occur in UTF-8, so the body succeeds but writing its reply fails. The
  // call must still be answered, with the writer's reason as a rejection.
  table.add<>("lock_touch", {}, [](const CommandContext&) -> CommandOutcome { return core::Doc(std::string("\xff")); });
  // An exception from a body must not escape into the executor's thread; it becomes an error of
  // kind internal with the exception's text as message.
  table.add<>("lock_remove", {},
              [](const CommandContext&) -> CommandOutcome { throw std::runtime_error("broke down"); });
  // 0xc3 opens a two-byte UTF-8 sequence that has no second byte here, so the error object itself
  // cannot be written.
  table.add<>("unlock", {}, [](const CommandContext&) -> CommandOutcome {
    return Unexpected(command_error_new(CommandErrorKind::Internal, "bad \xc3"));
  });
  const auto shared = std::make_shared<const CommandTable>(std::move(table));

  struct Case {
    std::string command;
    std::string payload;
    CommandAnswer answer;
  };
  const std::vector<Case> cases = {
      // Record replies keep their declared key order.
      {"notepad_encrypt_many", R"({"recipients":["b","a"],"text":"hi"})",
       {true, R"({"zeta":"hi","alpha":null,"recipients":["b","a"]})"}},
      {"notepad_encrypt_many", R"({"recipients":[],"text":"hi","signAs":"me"})",
       {true, R"({"zeta":"hi","alpha":"me","recipients":[]})"}},
      {"lock_now", "{}", {false, R"({"data":{"a":2,"b":1},"kind":"not_found","message":"gone"})"}},
      {"lock_status", "{}", {false, R"({"kind":"blocked","message":"no"})"}},
      {"lock_touch", "{}", {false, json_string_text("a text to write is not valid UTF-8")}},
      {"lock_remove", "{}", {false, R"({"kind":"internal","message":"broke down"})"}},
      // A command that is not set stays the stand-in.
      {"lock_set", "{}", {false, kUnavailable}},
  };
  for (const auto& c : cases) {
    const auto out = dispatch(shared, c.command, args(c.payload));
    ASSERT_EQ(out.answers.size(), 1u) << c.command;
    EXPECT_EQ(out.answers[0], c.answer) << c.command;
  }
  // An error object that cannot be written becomes a string with the writer's reason.
  const auto broken = dispatch(shared, "unlock", args("{}"));
  ASSERT_EQ(broken.answers.size(), 1u);
  EXPECT_EQ(broken.answers[0], (CommandAnswer{false, json_string_text("a text to write is not valid UTF-8")}));
}

TEST(Dispatcher, CallsRunAtTheSameTimeAndEachGetsItsOwnAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CommandTable table;
  table.add<std::string>("notepad_verify", {"text"},
                         [released](const CommandContext&, std::string text) -> CommandOutcome {
                           // Holds its pool thread until the test releases it, which makes this
                           // call outlast the two made after it.
                           if (text == "wait") released.wait();
                           return core::Doc(text);
                         });
  // Four threads, so that one blocked call leaves room for the others. With a single thread, "one"
  // and "two" would wait behind "wait" and the first check would time out.
  ThreadPool pool(4);
  Dispatcher dispatcher(std::make_shared<const CommandTable>(std::move(table)), CommandContext{},
                        std::make_shared<PoolExecutor>(pool));

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> answers;
  const auto call = [&](std::string text) {
    return dispatcher.invoke(CommandCall{"notepad_verify", args(R"({"text":")" + text + "\"}"),
                                         [&](CommandAnswer a) {
                                           // The callback runs on pool threads, so the shared
                                           // vector needs the lock.
                                           std::lock_guard lock(mutex);
                                           answers.push_back(a.json);
                                           changed.notify_all();
                                         }});
  };
  ASSERT_TRUE(call("wait"));
  ASSERT_TRUE(call("one"));
  ASSERT_TRUE(call("two"));
  {
    std::unique_lock lock(mutex);
    // The predicate covers answers that arrived before the wait began as well as spurious wakeups.
    // The time limit turns a stuck call into a failed check.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 2; }));
    // Compared as a set, because "one" and "two" may finish in either order.
    EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()), (std::set<std::string>{"\"one\"", "\"two\""}));
  }
  // Released only after the other two answers were seen, so "wait" must come last. The block above
  // has already dropped the lock, which the callback needs to add its answer.
  release.set_value();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 3; }));
  EXPECT_EQ(answers.back(), "\"wait\"");
}

// gtest runs each of these blocks in a child process, so the abort does not end the test program.
// A suite name ending in DeathTest makes gtest run it before the other suites, ahead of tests that
// start threads.
TEST(CommandTableDeathTest, ANameIsSetOnceAndMustBeACommand) {
  EXPECT_DEATH(
      {
        CommandTable t;
        t.add<>("unlock", {}, [](const CommandContext&) -> CommandOutcome { return core::Doc(); });
        t.add<>("unlock", {}, [](const CommandContext&) -> CommandOutcome { return core::Doc(); });
      },
      "unlock is registered twice");
  EXPECT_DEATH(
      {
        CommandTable t;
        t.add<>("Unlock", {}, [](const CommandContext&) -> CommandOutcome { return core::Doc(); });
      },
      "Unlock is not a command name");
}

}  // namespace
}  // namespace vumo::app
