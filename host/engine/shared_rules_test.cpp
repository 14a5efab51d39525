// The rules the host and the core share: each case runs on both sides, each
// side answering with its own sentences and in its own order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/account_list.h"
#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/game/install/offline_script.h"
#include "core/game/launch/server_status.h"
#include "core/process/child_process.h"
#include "core/rpc/state_commands.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "host/engine/machine.h"
#include "host/engine/server_status.h"
#include "host/engine/store.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/status_servers.h"
#include "tests/support/temp_dir.h"

namespace engine {

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedVariable;
using test_support::TempDir;
using test_support::write_file;

// Gives "" for success and the sentence for a refusal, so both outcomes compare as plain text.
std::string answer(const auto& result) {
  return result ? std::string() : std::string(result.error());
}

// The page's settings with `changes` over the defaults, as the core's
// command reads them and the host's check gets them.
struct Sides {
  // The core's outcome. For settings and accounts an empty text means accepted;
  // description_on_both puts the shown description here instead.
  std::string core;
  // The host's outcome for the same input, read in the same way.
  std::string host;
};
// Lays the changes over settings that otherwise pass, so a refusal comes from the case itself. The
// core checks a typed record and the host the raw object, which is why a value the record cannot
// hold is reported as "unreadable: " for the core only.
Sides check_on_both(const json::object& changes) {
  json::object settings = state::settings_value(state::Settings::defaults()).as_object();
  // Set before the changes are laid over, so a case can still replace the name.
  settings["player_name"] = "Steve";
  for (const auto& member : changes) settings[member.key()] = member.value();
  auto record = state::settings_from_value(json::value(settings));
  if (!record)
    return {"unreadable: " + record.error(), answer(engine::validate_settings(settings))};
  return {answer(rpc::checked_settings(*record)), answer(engine::validate_settings(settings))};
}

TEST(SharedRules, SettingsOnBothSides) {
  TempDir home_target;
  TempDir dir;
  fs::create_directories(dir / "project");
  write_file(dir / "a-file", "x");
  // HOME names a link: the core resolves it, the host takes it as written.
  fs::create_directory_symlink(home_target.path(), dir / "home-link");
  ScopedVariable home("HOME", (dir / "home-link").string());

  // Each pair below holds the two sentences for one rule. The wording may differ between the
  // sides, so a case names both.
  const std::string core_memory(state::kMemoryInvalid);
  const std::string host_memory(engine::kMemoryInvalid);
  const std::string core_threads(rpc::kDownloadThreadsInvalid);
  const std::string host_threads(engine::kThreadsInvalid);
  const std::string core_language(rpc::kLanguageUnsupported);
  const std::string host_language(engine::kLanguageInvalid);
  const std::string core_behavior(rpc::kLauncherBehaviorInvalid);
  const std::string host_behavior(engine::kBehaviorInvalid);
  const std::string core_player(rpc::kPlayerNameInvalid);
  const std::string host_player(engine::kPlayerNameInvalid);
  const std::string core_model(rpc::kModelMissing);
  const std::string host_model(engine::kModelInvalid);
  const std::string core_broad(rpc::kAutomationDirTooBroad);
  const std::string host_broad(engine::kWorkFolderTooBroad);
  // The limits are tried on both edges: memory passes at 512 and 32768 and fails at 511 and 32769,
  // threads pass at 1 and 32 and fail at 0 and 33, and a model name passes at 120 bytes and fails
  // at 121.
  struct Case {
    const char* what;
    // Two bad values in one case show which check comes first. With language "de" and 0 threads
    // the core names the language and the host the threads; with "de" and behavior "close" the
    // core names the behavior and the host the language. Reordering the checks on either side
    // changes these sentences.
    json::object changes;
    // The sides may also disagree on the outcome. The folder behind the HOME link is too broad for
    // the core, which resolves the link, and passes on the host. A custom provider with an empty
    // model fails on the model in the core, while the host stops at the provider.
    Sides expected;  // empty: passes
  } cases[] = {
      {"memory 0", {{"memory_mb", 0}}, {"", ""}},
      {"memory 512", {{"memory_mb", 512}}, {"", ""}},
      {"memory 32768", {{"memory_mb", 32768}}, {"", ""}},
      {"memory 511", {{"memory_mb", 511}}, {core_memory, host_memory}},
      {"memory 32769", {{"memory_mb", 32769}}, {core_memory, host_memory}},
      {"threads 1", {{"download_threads", 1}}, {"", ""}},
      {"threads 32", {{"download_threads", 32}}, {"", ""}},
      {"threads 0", {{"download_threads", 0}}, {core_threads, host_threads}},
      {"threads 33", {{"download_threads", 33}}, {core_threads, host_threads}},
      {"language in another case", {{"language", "zh-cn"}}, {core_language, host_language}},
      {"behavior", {{"launcher_behavior", "close"}}, {core_behavior, host_behavior}},
      {"two-letter player", {{"player_name", "ab"}}, {core_player, host_player}},
      {"player with a hyphen", {{"player_name", "bad-name"}}, {core_player, host_player}},
      {"blank model", {{"model", "   "}}, {core_model, host_model}},
      {"model of 121 bytes", {{"model", std::string(121, 'm')}}, {core_model, host_model}},
      {"model of 120 bytes", {{"model", std::string(120, 'm')}}, {"", ""}},
      {"work folder root", {{"automation_dir", "/"}}, {core_broad, host_broad}},
      {"work folder a file",
       {{"automation_dir", (dir / "a-file").string()}},
       {core_broad, host_broad}},
      {"work folder missing",
       {{"automation_dir", (dir / "missing").string()}},
       {std::string(rpc::kAutomationDirUnreadable), std::string(engine::kWorkFolderUnreadable)}},
      {"the folder HOME links to",
       {{"automation_dir", home_target.path().string()}},
       {core_broad, ""}},
      {"work folder", {{"automation_dir", (dir / "project").string()}}, {"", ""}},
      // The order of the checks.
      {"memory before language",
       {{"memory_mb", 1}, {"language", "de"}},
       {core_memory, host_memory}},
      {"language before threads on the core",
       {{"language", "de"}, {"download_threads", 0}},
       {core_language, host_threads}},
      {"behavior before language on the core",
       {{"language", "de"}, {"launcher_behavior", "close"}},
       {core_behavior, host_language}},
      {"a custom provider the core takes and the host leaves to it",
       {{"provider_url", "https://elsewhere.example"}, {"model", ""}},
       {core_model, std::string(engine::kErrCustomProvider)}},
  };
  for (const Case& c : cases) {
    const Sides got = check_on_both(c.changes);
    EXPECT_EQ(got.core, c.expected.core) << "core: " << c.what;
    EXPECT_EQ(got.host, c.expected.host) << "host: " << c.what;
  }
}

// The two fields that decide whether a name is taken; add_on_both fills in the rest of the
// account. Only a kind of "offline" blocks a new offline name.
struct Listed {
  std::string kind;
  std::string name;
};

// Adds the offline account `name` to a list holding `listed`, through the
// core's command and through the host's store.
Sides add_on_both(const std::vector<Listed>& listed, std::string_view name) {
  // Each side gets its own folder below this one, so neither reads the other's document.
  TempDir dir;
  auto state = state::AppState::create(dir / "core");
  // A failure while preparing comes back as text in the result. It matches no expected sentence,
  // so the case fails with the cause in view.
  if (!state) return {"no state: " + state.error(), ""};
  auto filled = (*state)->update_db_blocking([&](state::Database& db) {
    // Emptied first, so that the list holds exactly the accounts of the case and the counts near
    // the limit are right.
    db.accounts.clear();
    for (const Listed& account : listed)
      db.accounts.push_back({"id-" + std::to_string(db.accounts.size()), account.kind, account.name,
                             "uuid", "", "", ""});
  });
  if (!filled) return {"not filled: " + filled.error(), ""};
  Sides got;
  got.core =
      answer(test_support::run_task(accounts::add_offline_account(**state, std::string(name))));

  auto store = engine::Store::create(dir / "host");
  if (!store) return {got.core, "no store: " + store.error()};
  auto written = (*store)->update([&](json::object& document) -> Result<void> {
    json::array accounts;
    for (const Listed& account : listed)
      accounts.push_back(json::object{{"id", "id-" + std::to_string(accounts.size())},
                                      {"kind", account.kind},
                                      {"name", account.name}});
    // Replaces the whole list, as the clear() does on the core's side.
    document["accounts"] = std::move(accounts);
    return {};
  });
  if (!written) return {got.core, "not written: " + written.error()};
  auto added = (*store)->add_offline(name);
  // The host's error carries more than its sentence; the sentence alone is compared.
  got.host = added ? std::string() : added.error().sentence;
  return got;
}

TEST(SharedRules, OfflineAccountsOnBothSides) {
  const std::string core_name(accounts::kPlayerNameInvalid);
  const std::string host_name(engine::kPlayerNameInvalid);
  const std::string core_full(accounts::kAccountsFull);
  const std::string host_full(engine::kTooManyAccounts);
  const std::string core_taken(accounts::kOfflineNameTaken);
  const std::string host_taken(engine::kOfflineExists);
  // Fills a list that starts with one entry up to others + 1 accounts. With 48 others that is 49
  // listed, and the added one is the 50th; with 49 it would be the 51st. The fillers are Microsoft
  // accounts, so their names never stand in the way of an offline one.
  auto with_others = [](std::size_t others, std::vector<Listed> listed) {
    while (listed.size() < others + 1)
      listed.push_back({"microsoft", "M" + std::to_string(listed.size())});
    return listed;
  };
  // Names are trimmed before they are compared, the wide blank U+3000 included, and letter case is
  // ignored: " STEVE " is taken when "Steve" is listed. The same name on a Microsoft account does
  // not count.
  struct Case {
    const char* what;
    std::vector<Listed> listed;
    std::string name;
    Sides expected;  // empty: added
  } cases[] = {
      {"a new name, trimmed", {{"offline", "Steve"}}, "  Alex\u3000", {"", ""}},
      {"two letters", {}, "ab", {core_name, host_name}},
      {"a hyphen", {}, "bad-name", {core_name, host_name}},
      {"blank", {}, "   ", {core_name, host_name}},
      {"the name in another case", {{"offline", "Steve"}}, " STEVE ", {core_taken, host_taken}},
      {"the name of an account that is not offline", {{"microsoft", "Alex"}}, "alex", {"", ""}},
      {"the 50th account", with_others(48, {{"offline", "Steve"}}), "Alex", {"", ""}},
      {"the 50th account, taken",
       with_others(48, {{"offline", "Steve"}}),
       "steve",
       {core_taken, host_taken}},
      {"the 51st account", with_others(49, {{"offline", "Steve"}}), "Alex", {core_full, host_full}},
      // The list's room is looked at before the names in it.
      {"the 51st account, taken",
       with_others(49, {{"offline", "Steve"}}),
       "steve",
       {core_full, host_full}},
  };
  // "steve" beside a listed "Steve" shows the order of the checks: with 49 accounts the name is
  // reported as taken, with 50 the list is reported as full. A name that breaks the rules is
  // refused even when the list is empty.
  for (const Case& c : cases) {
    const Sides got = add_on_both(c.listed, c.name);
    EXPECT_EQ(got.core, c.expected.core) << "core: " << c.what;
    EXPECT_EQ(got.host, c.expected.host) << "host: " << c.what;
  }
}

// The description a status answer shows for `description`: the core's
// summary of it, and the host's answer from a server on loopback.
Sides description_on_both(const json::value& description) {
  // One status value feeds both sides, so a difference can only come from how each of them reads
  // the description.
  const json::value status{{"description", description}};
  Sides got;
  // The core's summary is called directly, with no connection. "not text" stands in for a
  // description of another type, which keeps it apart from an empty one.
  got.core = json::as_text(game::launch::summary("a", {"a", 25565}, status, 1).at("description"))
                 .value_or("not text");
  test_support::FakeStatusServer server(test_support::status_packet(json::compact(status)));
  auto answer = test_support::run_task(engine::ServerStatus(server.address()));
  // Called before the result is looked at, so the server is finished with on the failing path too.
  server.finish();
  if (!answer) return {got.core, "failed: " + answer.error()};
  got.host = json::as_text(answer->at("description")).value_or("not text");
  return got;
}

TEST(SharedRules, StatusTextOnBothSides) {
  // 3000 characters of three bytes each in UTF-8. Four such parts make 12000 characters, more than
  // the 8192 that are shown, so a cut made by bytes would give another text than wide_cut.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "字";
  std::string wide_cut;
  for (int i = 0; i < 8192; ++i) wide_cut += "字";
  // The loop wraps the text in 16 arrays, the deepest that is still read. The case with one array
  // more expects nothing at all.
  json::value nested = "deep";
  for (int i = 0; i < 16; ++i) nested = json::array{nested};
  // Ten parts of 5000 letters, each part with its own letter from 'a' to 'j', so the expected text
  // shows in which part the cut falls.
  json::array long_extras;
  for (int i = 0; i < 10; ++i)
    long_extras.emplace_back(std::string(5000, static_cast<char>('a' + i)));
  // 1 + 5000 + 3191 = 8192 characters: the 't', all of the first part and the beginning of the
  // second. The later parts leave no trace.
  const std::string gathered = "t" + std::string(5000, 'a') + std::string(3191, 'b');
  // The small cases fix what counts as text. Formatting codes such as "§a" are dropped, an empty
  // "text" gives way to the "translate" key, extras follow in order, and a number or null among
  // the parts adds nothing, so "a", "b", 3 and null give "ab".
  struct Case {
    const char* what;
    json::value description;
    std::string expected;  // the same on both sides
  } cases[] = {
      {"plain", "\u00a7aHello \u00a7lWorld", "Hello World"},
      {"text, then extras",
       json::value{{"text", ""},
                   {"translate", "menu.server"},
                   {"extra", json::array{json::value{{"text", " 1"}}, "!"}}},
       "menu.server 1!"},
      {"parts of any kind", json::array{"a", json::value{{"text", "b"}}, 3, nullptr}, "ab"},
      {"16 levels deep", nested, "deep"},
      {"17 levels deep", json::array{nested}, ""},
      // Wide characters: 8192 of them show, however many bytes that takes.
      {"wide parts", json::array{wide, wide, wide, wide}, wide_cut},
      {"extras gathered to 16 KiB", json::value{{"text", "t"}, {"extra", long_extras}}, gathered},
  };
  for (const Case& c : cases) {
    const Sides got = description_on_both(c.description);
    EXPECT_EQ(got.core, c.expected) << "core: " << c.what;
    EXPECT_EQ(got.host, c.expected) << "host: " << c.what;
  }
}

// Writes a start script on each side and runs it with a shell, because only a run shows that the
// quoting holds: the arguments must reach the program unchanged.
TEST(SharedRules, OfflineScriptOnBothSides) {
  TempDir dir;
  // The apostrophe would end a plainly single-quoted text, so the host's script has to escape it
  // to pass this path on.
  const fs::path data = dir / "it's data";
  auto store = engine::Store::create(data);
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE((*store)->update([](json::object& document) -> Result<void> {
    document["instances"].as_array().push_back(json::object{{"id", "inst-1_A"}, {"name", "One"}});
    return {};
  }));
  // The second program name holds both kinds of quotes, blanks, $HOME and backticks. Left
  // unquoted, the shell would split or expand it, and the program would not be found.
  struct Case {
    const char* what;
    std::string program;
  } cases[] = {
      {"a plain path", "launcher"},
      {"quotes, blanks and $ in the path", "app's \"core\" $HOME `x`"},
  };
  for (const Case& c : cases) {
    const fs::path program = dir / c.program;
    // Prints the data folder variable and then each argument, all followed by '|'. An unset
    // variable therefore leaves an empty first field.
    write_file(program, "#!/bin/sh\nprintf '%s|' \"$KESTROVE_PREVIEW_DATA_DIR\" \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all);

    const std::string core_text = game::install::offline_script_text(program.string(), "inst-1_A");
    // The core's function only returns the text, so the test saves it; the host's function writes
    // its script and returns the path.
    write_file(dir / "core.command", core_text);
    auto host_script = engine::OfflineScript(**store, program.string(), "inst-1_A");
    ASSERT_TRUE(host_script) << host_script.error();
    const std::string host_text = read_file(*host_script);
    EXPECT_TRUE(core_text.starts_with("#!/bin/sh\n# Kestrove 离线启动；不含密钥或登录令牌。\nBIN="))
        << c.what << "\n"
        << core_text;
    EXPECT_TRUE(
        host_text.starts_with("#!/bin/sh\n# Kestrove Quon 离线启动；不含密钥或登录令牌。\n"
                              "export KESTROVE_PREVIEW_DATA_DIR="))
        << c.what << "\n"
        << host_text;

    // Handed to /bin/sh as a file to read, so the saved script needs no execute permission.
    auto core_run = process::run_captured({"/bin/sh", (dir / "core.command").string()},
                                          std::chrono::seconds(10));
    auto host_run = process::run_captured({"/bin/sh", *host_script}, std::chrono::seconds(10));
    // The leading '|' is the empty data folder: the core's script does not set the variable, so
    // the test's own environment must not hold it either.
    EXPECT_EQ(core_run.standard_output, "|--launch-offline|inst-1_A|") << "core: " << c.what;
    // The host's script exports its store's folder, so the same program now prints the path,
    // apostrophe and blank included, ahead of the same two arguments.
    EXPECT_EQ(host_run.standard_output, data.string() + "|--launch-offline|inst-1_A|")
        << "host: " << c.what;
  }
}

}  // namespace

}  // namespace engine
