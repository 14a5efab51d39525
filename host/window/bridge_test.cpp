// The bridge script in the real engine: fixture pages served through the
// real scheme, commands recorded where the host would take them.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/strict_json.h"
#include "host/window/host_app.h"
#include "pages/page_set.h"
#include "platform/web_view/launcher_url.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/page_scheme.h"
#include "platform/web_view/page_scripts.h"
#include "platform/web_view/web_window.h"
#include "tests/support/page_driver.h"
#include "tests/support/temp_dir.h"

namespace window {

namespace {

using test_support::page_eval;
using test_support::page_wait;

// Runs the bridge script in a live web window and checks what crosses between page and host in
// both directions. The Bridge fixture serves two small pages through the launcher's scheme, and
// its record method plays the host: it notes each command, then answers according to the command's
// name. Tests run script through eval and compare the returned JSON; effects that arrive later are
// awaited with page_wait or pump_until. A test body starts only once the document is ready and the
// page's module has run.
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title>
<script type="module" src="/fixture.js"></script>
<script>window.inlineRan = true;</script>
</head><body>
<nav><button data-page="instances">i</button><button data-page="settings">s</button></nav>
<div id="rows"></div>
</body></html>)";

// Instance rows appear a while after the instances tab is clicked, as they
// would after a list is read.
constexpr std::string_view kFixture = R"(
window.moduleRan = true;
window.clicks = [];
for (const b of document.querySelectorAll("[data-page]"))
  b.addEventListener("click", () => {
    clicks.push(b.dataset.page);
    if (b.dataset.page === "instances" && !document.querySelector("[data-manage]"))
      setTimeout(() => {
        const row = document.createElement("button");
        row.dataset.manage = "abc";
        row.addEventListener("click", () => clicks.push("manage:abc"));
        document.getElementById("rows").append(row);
      }, 300);
  });
)";

// The arguments are null when the message carried the command name alone.
struct Recorded {
  std::string command;
  json::value arguments;
};

// Each test gets a fresh window, data directory and call list, so counts start from zero.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::web::init());
    pages_ = {{"index.html", kIndex}, {"fixture.js", kFixture}};
    const auto* bridge = platform::find_embedded(platform::web::page_scripts(), "bridge.js");
    ASSERT_NE(bridge, nullptr);
    std::string data_dir = data_.path().string();
    // The scheme handler keeps this raw pointer. It stays valid because pages_ is declared before
    // window_ and is therefore destroyed after it.
    auto* pages = &pages_;
    platform::web::WindowOptions options{
        .title = "fixture",
        .width = 800,
        .height = 600,
        .preload_script = std::string(bridge->bytes),
        .scheme = "quon",
        .scheme_handler =
            [data_dir, pages](const std::string& uri) {
              return platform::web::serve_page_request(uri, data_dir, *pages,
                                                       window::kContentSecurityPolicy);
            },
        .data_dir = data_dir + "/quon-host",
    };
    platform::web::WindowHandlers handlers{
        .on_message = [this](std::string text,
                             platform::web::Reply reply) { record(text, std::move(reply)); },
        .on_drag = [this] { ++drags_; },
        .allow_navigation =
            [](const std::string& uri) { return platform::web::is_launcher_page(uri); },
        .on_document_ready = [this] { loaded_ = true; },
    };
    auto made = platform::web::Window::create(std::move(options), std::move(handlers));
    ASSERT_TRUE(made) << made.error().text();
    window_ = std::move(*made);
    window_->load(std::string(platform::web::kPageOrigin));
    ASSERT_TRUE(test_support::pump_until([this] { return loaded_; }));
    // A ready document is not enough: the click listeners and the clicks array exist only after
    // the module has run.
    ASSERT_TRUE(page_wait(*window_, "window.moduleRan === true"));
  }

  // Answers as a recording host: "fail" with a sentence, anything else with
  // its own arguments.
  void record(const std::string& text, platform::web::Reply reply) {
    // A failed assertion here returns from record without answering the page.
    auto message = base::parse(text);
    ASSERT_TRUE(message) << text;
    const json::array& params = message->as_object().at("params").as_array();
    Recorded call{std::string(params.at(0).as_string()), params.size() > 1 ? params[1] : nullptr};
    EXPECT_EQ(json::text_member(*message, "method"), "LegacyHost.Invoke");
    {
      // The lock covers only the append and is released before the reply is sent. Recording first
      // means that a page which has received its answer can rely on the call being in the list.
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    if (call.command == "fail")
      reply(fail("无法完成：原因"));
    else if (call.command == "unreadable")
      reply(std::string("{not json"));
    else if (call.command == "answer_then_event") {
      // The answer leaves before the event, and the page must see them in that order.
      reply(std::string("null"));
      window_->call_page("__quonReceive", {"core:event", R"({"event":"after","payload":null})"});
    } else
      reply(json::compact(call.arguments));
  }

  // Returns a copy, so callers can walk the list without holding the lock while new calls arrive.
  std::vector<Recorded> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Keeps the order of arrival, on which checks by index rely.
  std::vector<Recorded> calls_named(std::string_view name) {
    std::vector<Recorded> out;
    for (auto& call : calls())
      if (call.command == name) out.push_back(call);
    return out;
  }
  // The text is run as a function body, so it needs a return and may use await. A script that
  // fails is reported as a test failure and yields "<failed>", which lets the test go on.
  json::value eval(const std::string& body) {
    auto value = page_eval(*window_, body);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : json::value("<failed>");
  }

  test_support::TempDir data_;
  std::vector<platform::EmbeddedFile> pages_;
  std::unique_ptr<platform::web::Window> window_;
  // Guards calls_, which record appends to and calls copies.
  std::mutex mutex_;
  std::vector<Recorded> calls_;
  // Set by the document-ready handler; SetUp pumps until it is true.
  bool loaded_ = false;
  std::atomic<int> drags_ = 0;
};

// The index page holds an inline script that would set inlineRan. SetUp has already seen
// moduleRan, so an undefined inlineRan shows that the policy stopped the inline script and not
// scripts in general.
TEST_F(Bridge, ThePagePolicyRunsOurFilesAndNoInlineScript) {
  EXPECT_EQ(eval("return window.inlineRan === undefined;"), true);
  EXPECT_EQ(eval("return typeof window.__KESTROVE_SHELL__.invoke;"), "function");

  // A picture of the data directory shows through "/__asset".
  std::string icon(pages::page_file("128x128.png"));
  ASSERT_FALSE(icon.empty());
  // The picture has to lie under the data directory, which is what the scheme handler was given to
  // serve from.
  test_support::write_file(data_.path() / "themes/backgrounds/icon.png", icon);
  std::string path = (data_.path() / "themes/backgrounds/icon.png").string();
  // decode() rejects when the picture cannot be loaded, so a refused path fails the eval instead
  // of giving a width of 0.
  EXPECT_EQ(eval("const img = new Image(); img.src = __KESTROVE_SHELL__.convertFileSrc(" +
                 json::quoted(path) + "); await img.decode(); return img.naturalWidth;"),
            128);
  // Leaving our origin is cancelled.
  eval("location.href = 'https://example.com/'; return null;");
  // The navigation handler accepts launcher pages only, so the address is unchanged and the page
  // still answers script.
  EXPECT_EQ(eval("return location.href;"), "quon://localhost/");
}

TEST_F(Bridge, CommandsReachTheHostWithTheirAnswersAndSentences) {
  // The object travels as the second entry of params, is echoed as JSON text and is parsed again
  // in the page, so both the nesting and the non-ASCII text must survive the round trip.
  EXPECT_EQ(eval("return await __KESTROVE_SHELL__.invoke('echo', {a: [1, '二']});"),
            (json::object{{"a", json::array{1, "二"}}}));
  // With only a command name in params, record would echo null. Getting an empty object shows that
  // the bridge fills in missing arguments.
  EXPECT_EQ(eval("return await __KESTROVE_SHELL__.invoke('echo');"), json::object());
  // The rejection may be an Error or a bare string; the expression takes the message of the first
  // and the text of the second.
  EXPECT_EQ(eval("try { await __KESTROVE_SHELL__.invoke('fail', {}); return 'resolved'; }"
                 " catch (e) { return String(e?.message ?? e); }"),
            "无法完成：原因");
  // Answered by the bridge itself; nothing of it reaches the host.
  EXPECT_EQ(eval("return await __KESTROVE_SHELL__.invoke('plugin:window|start_dragging');"),
            nullptr);
  for (const auto& call : calls())
    EXPECT_FALSE(call.command.starts_with("plugin:")) << call.command;
  // Two invocations above, with and without arguments; the answered-in-page command adds none.
  ASSERT_EQ(calls_named("echo").size(), 2u);
}

// The web process module's channels as a page script may use them past the
// bridge: a value posted comes back as a value, an answer that is no JSON is
// refused there, a drag press reaches the host, and the host's page calls
// carry any number of text arguments.
TEST_F(Bridge, TheWebProcessChannelsCarryValuesDragsAndPageCalls) {
  // Turns both outcomes into plain objects, so a rejection comes back as data to compare and does
  // not fail the eval. It is a local constant, hence the need to prefix it to each script that
  // uses it.
  const std::string post =
      "const post = (m) => __quonHandlers.quon.postMessage(m).then((v) => ({ok: v}),"
      " (e) => ({error: String(e?.message ?? e)}));";
  EXPECT_EQ(
      eval(post + "return await post({method: 'LegacyHost.Invoke', params: ['echo', {n: [1]}]});"),
      (json::object{{"ok", json::object{{"n", json::array{1}}}}}));
  // The host replies successfully here, but with text that does not parse, so the error must arise
  // on the way to the page.
  EXPECT_EQ(
      eval(post + "return await post({method: 'LegacyHost.Invoke', params: ['unreadable']});"),
      (json::object{{"error", "invalid reply"}}));
  EXPECT_EQ(eval("try { await __KESTROVE_SHELL__.invoke('unreadable'); return 'resolved'; }"
                 " catch (e) { return String(e?.message ?? e); }"),
            "invalid reply");
  // The assignment may throw or be ignored, and the empty catch allows either; what counts is that
  // the channel still works afterwards.
  EXPECT_EQ(eval("try { __quonHandlers.quon = null; } catch {} return typeof "
                 "__quonHandlers.quon.postMessage;"),
            "function");

  eval("__quonHandlers.quonDrag.postMessage(null); return null;");
  // The drag is counted in a host handler, which may run after the eval has returned.
  EXPECT_TRUE(test_support::pump_until([&] { return drags_ == 1; }));

  eval("window.heard = (...args) => { window.got = args; }; return null;");
  platform::web::post([&] {
    // A call to a name that is no function must do no harm to the call that follows it.
    window_->call_page("notAFunction", {"x"});
    window_->call_page("heard", {"一", "", "\"'`${x}"});
  });
  EXPECT_TRUE(page_wait(*window_, "window.got !== undefined"));
  // The empty string must keep its place as the second of three arguments, and the quotes and
  // template characters must arrive unchanged.
  EXPECT_EQ(eval("return got;"), (json::array{"一", "", "\"'`${x}"}));

  // An answer's continuation runs before an event the host sent after it.
  eval(R"(
    const shell = __KESTROVE_SHELL__;
    window.order = [];
    await shell.invoke("plugin:event|listen",
                       {event: "after", handler: shell.transformCallback(() => order.push("event"))});
    await shell.invoke("answer_then_event");
    order.push("answer");
    return null;)");
  EXPECT_TRUE(page_wait(*window_, "order.length === 2"));
  // If the event overtook the answer, the array would read event, answer.
  EXPECT_EQ(eval("return order;"), (json::array{"answer", "event"}));
}

// Two listeners fail, one by throwing and one by rejecting, and both are registered before the one
// that records, so a payload in got proves that neither stopped the delivery.
TEST_F(Bridge, EventsReachEveryListenerAsDataAndAFailingOneIsIsolated) {
  eval(R"(
    const shell = __KESTROVE_SHELL__;
    window.got = [];
    const on = (f) => shell.invoke("plugin:event|listen", {event: "ping", handler: shell.transformCallback(f)});
    await on(() => { throw new Error("boom"); });
    await on(async () => { throw new Error("async boom"); });
    window.lastId = await on((m) => got.push(m.payload));
    await shell.invoke("plugin:event|emit", {event: "ping", payload: {n: 1}});
    return null;)");
  EXPECT_TRUE(page_wait(*window_, "got.length === 1 && got[0].n === 1"));

  // From the host: a payload that would break out of any script built from it.
  std::string hostile = "\"); window.pwned = true; (\"</script>\u2028";
  json::value message = json::object{{"event", "ping"}, {"payload", hostile}};
  // The message is captured by reference, so it must stay alive until the posted call has run; the
  // wait below keeps the test in scope meanwhile.
  platform::web::post([&] {
    window_->call_page("__quonReceive", {"core:event", json::compact(message)});
  });
  EXPECT_TRUE(page_wait(*window_, "got.length === 2"));
  EXPECT_EQ(eval("return got[1];"), json::string(hostile));
  // The comparison above shows that the text arrived whole, and this shows that no part of it ran
  // as script.
  EXPECT_EQ(eval("return window.pwned === undefined;"), true);

  eval(
      "await __KESTROVE_SHELL__.invoke('plugin:event|unlisten', {eventId: lastId}); "
      "await __KESTROVE_SHELL__.invoke('plugin:event|emit', {event: 'ping', payload: 2}); "
      "return null;");
  // lastId belongs to the recording listener, so after unlisten the second emit leaves the count
  // at the two earlier payloads.
  EXPECT_EQ(eval("return got.length;"), 2);
  // Listening, emitting and unlistening are handled inside the page, so none of them appears as a
  // host command.
  EXPECT_TRUE(calls().empty());
}

TEST_F(Bridge, DialogStateIsSentOnlyWhenItChanges) {
  // Loading a page without an open dialog sends nothing.
  EXPECT_TRUE(calls_named("__host_dialog_state").empty());
  eval(
      "const d = document.createElement('dialog'); d.id = 'd'; document.body.append(d);"
      " d.showModal(); return null;");
  ASSERT_TRUE(
      test_support::pump_until([&] { return calls_named("__host_dialog_state").size() == 1; }));
  // Changes the document while the dialog stays open. A message for each change would put a second
  // open entry in the list, and the check of sent[1] would fail.
  eval(
      "document.getElementById('d').title = 'changed'; "
      "document.body.append(document.createElement('p'));"
      " return null;");
  eval("document.getElementById('d').close(); return null;");
  ASSERT_TRUE(
      test_support::pump_until([&] { return calls_named("__host_dialog_state").size() == 2; }));
  auto sent = calls_named("__host_dialog_state");
  EXPECT_EQ(sent[0].arguments, (json::object{{"open", true}}));
  EXPECT_EQ(sent[1].arguments, (json::object{{"open", false}}));
}

TEST_F(Bridge, RouteClicksThePagesOwnControlsAndWaitsForAnInstanceRow) {
  eval("__kestroveRoute('settings'); return null;");
  EXPECT_EQ(eval("return clicks;"), (json::array{"settings"}));
  // The fixture has no button for cloud, so the route falls back to the instances tab. That click
  // also starts the 300 ms timer that adds the row.
  eval("clicks.length = 0; __kestroveRoute('cloud'); return null;");
  EXPECT_EQ(eval("return clicks;"), (json::array{"instances"}));
  // Lets that timer finish before the rows are cleared; a row added late would otherwise satisfy
  // the next route without its own click having produced it.
  ASSERT_TRUE(page_wait(*window_, "document.querySelector('[data-manage]')"));
  // With the row gone, the fixture builds a new one 300 ms after the instances click, so the route
  // has to wait for it before it can click.
  eval(
      "clicks.length = 0; document.getElementById('rows').replaceChildren();"
      " __kestroveRoute('instances', 'abc'); return null;");
  EXPECT_TRUE(page_wait(*window_, "clicks.includes('manage:abc')"));
  // The tab is clicked first, and the row's click follows once the row exists.
  EXPECT_EQ(eval("return clicks[0];"), "instances");
}

}  // namespace

}  // namespace window
