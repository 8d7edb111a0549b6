#include <algorithm>
#include <chrono>
#include <mutex>
#include <future>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/platform/shell.hpp"
#include "vumo/services/thread_pool.hpp"

namespace vumo::platform {
namespace {

TEST(Bridge, CallsEnvelopesAndNavigation) {
  auto call = parse_bridge_call(R"({"cmd":"notepad_sign","args":{"text":"hi","text":"again"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "notepad_sign");
  // Repeated keys reach the argument readers as sent.
  ASSERT_EQ(call->args.members().size(), 2u);
  EXPECT_EQ(call->args.members()[1].second.string(), "again");
  // Absent arguments and a null both become an empty object, so argument readers need no separate
  // case for them.
  for (const char* bare_text : {R"({"cmd":"lock_now"})", R"({"cmd":"lock_now","args":null})"}) {
    auto bare = parse_bridge_call(bare_text);
    ASSERT_TRUE(bare) << bare_text;
    EXPECT_TRUE(bare->args.is_object() && bare->args.members().empty()) << bare_text;
  }
  // Besides wrong shapes, this covers text after a complete object and a 0xff byte, which can
  // never occur in valid UTF-8.
  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":3})", "{\"cmd\":\"x\"} trailing", "{\"cmd\":\"\xff\"}"}) {
    EXPECT_FALSE(parse_bridge_call(bad)) << bad;
  }

  // The reply's text is placed as it came, key order and all.
  EXPECT_EQ(bridge_envelope({true, R"({"z":1,"a":[2]})"}), R"({"ok":{"z":1,"a":[2]}})");
  EXPECT_EQ(bridge_envelope({true, "null"}), R"({"ok":null})");
  // A plain sentence becomes a JSON string under "err". Command bodies that fail give an object
  // there instead, as the dispatcher tests below show.
  EXPECT_EQ(bridge_envelope(app::answer_rejection_text(command_not_found_text("Unlock"))),
            R"({"err":"Command Unlock not found"})");

  for (const char* ok : {"vumo://localhost/index.html", "vumo://localhost/assets/x.js", "about:blank"}) {
    EXPECT_TRUE(navigation_allowed(ok)) << ok;
  }
  for (const char* refused : {"https://example.com/", "file:///etc/passwd", "vumo://evil/index.html",
                              "http://localhost/", "vumo:/localhost/"}) {
    EXPECT_FALSE(navigation_allowed(refused)) << refused;
  }
}

// The shell's invoker over the real dispatcher and a state in a temporary folder: what the page
// receives for each kind of call, exactly as text.
class PageCalls : public ::testing::Test {
 protected:
  // The members are built in the order they are declared, so the temporary folder exists before
  // the state is created inside it. They are destroyed in reverse, so the invoker and the state go
  // before the thread pools and the folder.
  PageCalls()
      : runtime_(2, 1),
        state_(app::create_app_state(dir_ / "config", dir_ / "data",
                                     std::make_shared<app::testing::FakeCredentialStore>(), "vumo-test")) {}

  // Commands run through an executor on the fixture's command pool, so a reply may arrive on
  // another thread. Until this is called, the invoker has no dispatcher behind it.
  void attach(app::CommandTable table) {
    invoker_->attach(std::make_shared<app::Dispatcher>(std::make_shared<const app::CommandTable>(std::move(table)),
                                                       app::CommandContext{state_, nullptr, nullptr},
                                                       std::make_shared<app::PoolExecutor>(runtime_.commands())));
  }

  // The envelope the page receives for one message.
  std::string call(std::string_view message) {
    // The promise and the counter are shared with the callback, not captured by reference, so a
    // reply that comes after the timeout below still finds them alive.
    auto delivered = std::make_shared<std::promise<std::string>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto envelope = delivered->get_future();
    handle_page_call(message, invoker_.get(), [delivered, count](std::string text) {
      // fetch_add returns the count before this delivery, so only the first one sets the promise.
      // Setting it twice would throw inside the callback and hide the real fault, which the
      // counter reports instead.
      if (count->fetch_add(1) == 0) delivered->set_value(std::move(text));
    });
    // The time limit turns a lost reply into a text that matches no expected envelope, so the test
    // fails and does not hang.
    if (envelope.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "(no answer)";
    std::string text = envelope.get();
    // Exactly once: nothing else arrives later.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count->load(), 1) << message;
    return text;
  }

  test::TempDir dir_;
  app::Runtime runtime_;
  app::AppStateRef state_;
  std::shared_ptr<DispatchInvoker> invoker_ = std::make_shared<DispatchInvoker>();
};

TEST_F(PageCalls, DispatchedRepliesAndRejectionsAsTheyWereWritten) {
  // Before the set-up hook attaches the dispatcher every name is unknown.
  EXPECT_EQ(call(R"({"cmd":"unlock","args":{}})"), R"({"err":"Command unlock not found"})");

  app::CommandTable table = app::build_command_table();
  attach(std::move(table));
  struct Case {
    const char* message;
    const char* envelope;
  };
  // Names are matched exactly: neither case nor a trailing space is forgiven, and "unlock " keeps
  // its space, which gives two spaces before "not found". The call with a passphrase does reach
  // its command, whose error is an object; the argument, name and message errors are plain
  // strings.
  for (const Case& c : {
           Case{R"({"cmd":"notepad_sign","args":{"signer":"alice"}})",
                R"({"err":"invalid args `text` for command `notepad_sign`: command notepad_sign missing required key text"})"},
           Case{R"({"cmd":"unlock","args":{"passphrase":"x"}})",
                R"({"err":{"kind":"not_found","message":"There is no lock on this Vumo."}})"},
           Case{R"({"cmd":"Unlock","args":{}})", R"({"err":"Command Unlock not found"})"},
           Case{R"({"cmd":"unlock ","args":{}})", R"({"err":"Command unlock  not found"})"},
           Case{R"({"cmd":"app_version"})", R"({"err":"Command app_version not found"})"},
           Case{R"({"cmd":"contact_trust_current_keysx"})", R"({"err":"Command contact_trust_current_keysx not found"})"},
           Case{R"({"args":{}})", R"({"err":"invalid IPC message: missing command name"})"},
           Case{"[1]", R"({"err":"invalid IPC message: expected an object"})"},
       }) {
    EXPECT_EQ(call(c.message), c.envelope) << c.message;
  }
}

TEST_F(PageCalls, ResultKeysKeepTheBodysOrder) {
  app::CommandTable table;
  // Keys written out of byte order; an error object is written with its keys in byte order.
  table.add<std::string>("lock_status", {"word"}, [](const app::CommandContext&, std::string word) -> app::CommandOutcome {
    // This document keeps the order of insertion, so the page must see zeta, alpha, mid and not a
    // sorted list.
    core::Doc doc = core::Doc::object();
    doc["zeta"] = word;
    doc["alpha"] = 1;
    doc["mid"] = core::Doc::array({true, nullptr});
    return doc;
  });
  table.add<>("lock_now", {}, [](const app::CommandContext&) -> app::CommandOutcome {
    auto error = app::command_error_new(app::CommandErrorKind::InvalidInput, "no");
    // The data is given as b, a and comes out as a, b. The same sorting puts "data" before "kind"
    // and "message" in the envelope.
    error.data = core::Value::object({{"b", 1}, {"a", 2}});
    return Unexpected(std::move(error));
  });
  table.add<>("lock_touch", {}, [](const app::CommandContext&) -> app::CommandOutcome {
    // An exception that leaves a command body must not escape the dispatcher: the page gets an
    // "internal" error carrying the exception's text.
    throw std::runtime_error("broken body");
  });
  attach(std::move(table));
  EXPECT_EQ(call(R"({"cmd":"lock_status","args":{"word":"w"}})"), R"({"ok":{"zeta":"w","alpha":1,"mid":[true,null]}})");
  EXPECT_EQ(call(R"({"cmd":"lock_now"})"), R"({"err":{"data":{"a":2,"b":1},"kind":"invalid_input","message":"no"}})");
  EXPECT_EQ(call(R"({"cmd":"lock_touch"})"), R"({"err":{"kind":"internal","message":"broken body"}})");
}

// The window's calls made before the backend's set-up has finished wait for it, and are then
// answered by the real dispatcher as any other call.
TEST_F(PageCalls, CallsBeforeTheSetUpWaitForIt) {
  DeferredInvoker deferred(invoker_);
  // Replies may come from pool threads, so the list is touched only under this mutex.
  std::mutex mutex;
  std::vector<std::string> delivered;
  std::promise<void> both;
  auto deliver = [&](std::string text) {
    std::lock_guard lock(mutex);
    delivered.push_back(std::move(text));
    // The test for exactly 2 fires once, so a further delivery would not set the promise again; it
    // would show up in the final comparison if it came in time.
    if (delivered.size() == 2) both.set_value();
  };
  handle_page_call(R"({"cmd":"unlock","args":{"passphrase":"x"}})", &deferred, deliver);
  handle_page_call(R"({"cmd":"app_version"})", &deferred, deliver);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(delivered.empty()) << delivered.front();
  }
  // The dispatcher has to be attached before the opening. In the other order the held calls would
  // reach an invoker that knows no names, and the unlock call would be answered as not found.
  attach(app::build_command_table());
  deferred.open();
  ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The promise is set while the callback holds the mutex, so taking it here also waits for that
  // callback to let go of the list.
  std::lock_guard lock(mutex);
  // The two replies may finish in either order. Sorting puts the string error first, because a
  // quote sorts before an opening brace.
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<std::string>{R"({"err":"Command app_version not found"})",
                                                 R"({"err":{"kind":"not_found","message":"There is no lock on this Vumo."}})"}));
}

// An invoker that lets go of the call without answering it.
class DroppingInvoker final : public CommandInvoker {
 public:
  // Returning true claims the call, yet the reply object is destroyed unused when this returns.
  // Returning false would mean an unknown name.
  bool invoke(std::string, core::JsonNode, CommandReply) override { return true; }
};

TEST(PageCall, DroppedCallStillAnswersOnce) {
  DroppingInvoker invoker;
  std::vector<std::string> delivered;
  handle_page_call(R"({"cmd":"lock_now"})", &invoker, [&](std::string text) { delivered.push_back(std::move(text)); });
  // The list is read without waiting, so the substitute answer must have been delivered before
  // handle_page_call returned.
  EXPECT_EQ(delivered, std::vector<std::string>{R"({"err":"command lock_now ended without an answer"})"});
  delivered.clear();
  // A missing invoker is treated like one that knows no commands.
  handle_page_call(R"({"cmd":"lock_now"})", nullptr, [&](std::string text) { delivered.push_back(std::move(text)); });
  EXPECT_EQ(delivered, std::vector<std::string>{R"({"err":"Command lock_now not found"})"});
}

}  // namespace
}  // namespace vumo::platform

namespace vumo::platform {
namespace {

// A host that only records; the grant table decides what reaches it.
class RecordingHost final : public PageHost {
 public:
  // The dialogs answer at once with an empty optional, meaning no list of paths rather than an
  // empty list.
  void open_dialog(const FileDialogOptions&, PathsDone done) override { done(std::optional<std::vector<std::string>>()); }
  void save_dialog(const FileDialogOptions&, PathsDone done) override { done(std::optional<std::vector<std::string>>()); }
  void read_clipboard_text(std::function<void(Result<std::string, std::string>)> done) override { done(std::string("t")); }
  Result<Ok, std::string> write_clipboard_text(const std::string&) override { return Ok{}; }
  Result<Ok, std::string> open_url(const std::string& url) override {
    // Recording each address lets a test prove that a refused operation never got as far as the
    // host.
    opened.push_back(url);
    return Ok{};
  }
  Result<Ok, std::string> reveal_item(const std::string&) override { return Ok{}; }
  // The result is JSON text, so the quotes belong to it; the envelope then reads {"ok":"Vumo"}.
  Result<std::string, std::string> window_query(std::string_view) override { return std::string("\"Vumo\""); }
  std::vector<std::string> opened;
};

// Counts the calls that reach the commands; answers each with its name.
class NamingInvoker final : public CommandInvoker {
 public:
  bool invoke(std::string name, core::JsonNode, CommandReply reply) override {
    ++calls;
    // The answer's text is placed in the envelope as it stands, so the name has to be written as a
    // JSON string first.
    reply(app::CommandAnswer{true, app::json_string_text(name)});
    return true;
  }
  int calls = 0;
};

// Held calls are handed on in the order they came, before any call made after the opening; a
// name the backend does not know is answered as unknown then.
TEST(DeferredCalls, HandedOnInOrderOnceOpen) {
  class RecordingInvoker final : public CommandInvoker {
   public:
    bool invoke(std::string name, core::JsonNode, CommandReply reply) override {
      // The name is recorded before it can be refused, so "nothing" also counts as a call that was
      // handed on.
      names.push_back(name);
      if (name == "nothing") return false;
      reply(app::CommandAnswer{true, app::json_string_text(name)});
      return true;
    }
    std::vector<std::string> names;
  };
  auto target = std::make_shared<RecordingInvoker>();
  DeferredInvoker deferred(target);
  std::vector<std::string> delivered;
  const auto deliver = [&](std::string text) { delivered.push_back(std::move(text)); };
  for (const char* name : {"lock_status", "nothing", "node_status"})
    handle_page_call(fmt::format(R"({{"cmd":"{}"}})", name), &deferred, deliver);
  EXPECT_TRUE(target->names.empty());
  EXPECT_TRUE(delivered.empty());
  // The target answers inside invoke, so all three held calls are finished when this returns and
  // the two calls after it must follow them in both lists.
  deferred.open();
  handle_page_call(R"({"cmd":"lock_touch"})", &deferred, deliver);
  handle_page_call(R"({"cmd":"nothing"})", &deferred, deliver);
  EXPECT_EQ(target->names, (std::vector<std::string>{"lock_status", "nothing", "node_status", "lock_touch", "nothing"}));
  EXPECT_EQ(delivered, (std::vector<std::string>{R"({"ok":"lock_status"})", R"({"err":"Command nothing not found"})",
                                                 R"({"ok":"node_status"})", R"({"ok":"lock_touch"})",
                                                 R"({"err":"Command nothing not found"})"}));
  // Opening again hands nothing on twice.
  deferred.open();
  // The count stays at 5: three held calls and two direct ones.
  EXPECT_EQ(target->names.size(), 5u);
}

TEST(PageMessages, OperationsGoThroughTheGrantsAndCommandsDoNot) {
  RecordingHost host;
  NamingInvoker invoker;
  const OperationOrigin own{"main", true};
  std::vector<std::string> out;
  const auto send = [&](std::string_view message, PageHost* h, const OperationOrigin& origin) {
    out.clear();
    handle_page_message(message, &invoker, h, origin, [&](std::string text) { out.push_back(std::move(text)); });
    // Any number of answers other than one gives a text such as "answered 0 times", so every
    // comparison below also checks that the message was answered once.
    return out.size() == 1 ? out[0] : std::string("answered ") + std::to_string(out.size()) + " times";
  };
  EXPECT_EQ(send(R"({"op":"opener|open_url","args":{"url":"https://example.org/"}})", &host, own), R"({"ok":null})");
  // The operation is the one just allowed, so the refusal depends on the address in its arguments
  // and not on the name alone.
  EXPECT_EQ(send(R"({"op":"opener|open_url","args":{"url":"mailto:a@example.org"}})", &host, own),
            R"({"err":"opener|open_url not allowed on window \"main\""})");
  EXPECT_EQ(send(R"({"op":"window|set_title","args":{"title":"x"}})", &host, own),
            R"({"err":"window|set_title not allowed on window \"main\""})");
  EXPECT_EQ(send(R"({"op":"window|title"})", &host, own), R"({"ok":"Vumo"})");
  // Not our page, or no host: refused before the host is reached.
  EXPECT_EQ(send(R"({"op":"opener|open_url","args":{"url":"https://example.org/b"}})", &host, {"main", false}),
            R"({"err":"opener|open_url not allowed on window \"main\""})");
  EXPECT_EQ(send(R"({"op":"opener|open_url","args":{"url":"https://example.org/c"}})", nullptr, own),
            R"({"err":"opener|open_url not allowed on window \"main\""})");
  // Only the first address arrived; the mail address, /b and /c were stopped earlier.
  EXPECT_EQ(host.opened, std::vector<std::string>{"https://example.org/"});
  EXPECT_EQ(invoker.calls, 0);

  // Commands pass whatever the grants hold, also from elsewhere and without a host.
  EXPECT_EQ(send(R"({"cmd":"lock_status"})", nullptr, {"other", false}), R"({"ok":"lock_status"})");
  // The key decides the route, not the form of the name: "menu|new" looks like an operation, but
  // under "cmd" it goes to the commands.
  EXPECT_EQ(send(R"({"cmd":"menu|new"})", &host, own), R"({"ok":"menu|new"})");
  EXPECT_EQ(invoker.calls, 2);
}

}  // namespace
}  // namespace vumo::platform
