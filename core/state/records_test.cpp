/*
 * Pins how the stored database and settings are written, what reading fills in or refuses, and the
 * rules for names, memory and the default player name. full_database() is one filled value shared
 * by the writing, round-trip and key-order tests; minimal_file() is small JSON that the reading
 * tests change through at() and edited(). Output is compared byte for byte and errors by a part of
 * their text, so a new field, a new order or a reworded message shows up here. Tests whose result
 * depends on USER or USERNAME go through ScopedEnv, because default settings take the player name
 * from the environment.
 */
#include "core/state/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/net/service_addresses.h"

namespace state {

using ::testing::HasSubstr;

namespace {

// Sets or clears environment variables for one test and puts them back after.
class ScopedEnv {
 public:
  // A null value clears the variable. The old value has to be saved before either call changes it.
  void set(const char* name, const char* value) {
    remember(name);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // A variable that was absent is unset again rather than set to an empty string, since
  // default_player_name() tells the two apart. As a destructor it also runs when an ASSERT leaves
  // the test early.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // Keeps the value from the first change of a name and ignores later ones. After set("USER", "a")
  // and set("USER", "b"), saved_ still holds what USER was before the test, not "a".
  void remember(const char* name) {
    for (auto& [saved, value] : saved_)
      if (saved == name) return;
    const char* current = std::getenv(name);
    // The text is copied because the pointer from getenv may stop being valid once setenv changes
    // the variable.
    saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
  }
  // A nullopt value records that the variable was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The default player name comes from the environment, so it is replaced by a fixed one to give the
// same expected text on each machine.
state::Settings fixed_settings() {
  state::Settings settings = state::Settings::defaults();
  settings.player_name = "Steve";
  return settings;
}

// A fragment, not a whole document: it begins with the indent of a top-level member and ends with
// a comma and newline, so a test puts "{\n" before it and the remaining members after it. The
// values are the defaults with fixed_settings()' player name, so changing a default means changing
// this text too.
const std::string kSettingsText = R"(  "settings": {
    "provider_url": "https://ai.vantlock.app",
    "model": "gpt-5.6-sol",
    "java_path": "",
    "memory_mb": 0,
    "player_name": "Steve",
    "microsoft_client_id": "",
    "minimize_on_launch": true,
    "launcher_behavior": "minimize",
    "automation_dir": "",
    "api_interface": "",
    "backup_url": "https://backup.vantlock.app/vantlock/backup/backup.php",
    "relay_url": "wss://relay.vantlock.app/realy",
    "download_threads": 16,
    "auto_language": true,
    "notifications": true,
    "auto_safe_ai": true,
    "language": "auto"
  },
)";

// The two instances differ in each member, so a swapped, dropped or defaulted member shows up:
// managed against not managed, a last_played time against none, 0 memory against 4096.
state::Database full_database() {
  state::Database db;
  db.settings = fixed_settings();
  // The name and path gather what JSON must escape (quote, backslash, tab, byte 0x01) and what
  // passes through unchanged (byte 0x7f and non-ASCII text).
  db.instances.push_back({.id = "a1",
                          .name = "生存 ✓ \"引号\"",
                          .version = "1.20.1",
                          .loader = "Fabric",
                          .game_dir = "/data/a1\\x\t\x01\x7f/é",
                          .managed = true,
                          .memory_mb = 0,
                          .last_played = std::nullopt,
                          .created_at = 1700000000,
                          .auto_vantlock_game = false});
  db.instances.push_back({.id = "b2",
                          .name = "Modded",
                          .version = "1.7.10",
                          .loader = "Forge",
                          .game_dir = "/mc/b2",
                          .managed = false,
                          .memory_mb = 4096,
                          .last_played = 1700000500,
                          .created_at = 1690000000,
                          .auto_vantlock_game = true});
  // The expiry is 2^64 - 1, the largest unsigned 64-bit value. A double cannot hold it exactly, so
  // a detour through floating point would change the digits.
  db.account = state::Account{"Alex", "0f0e", 18446744073709551615u};
  // Positional order is id, kind, name, uuid, server_url, server_name, login_name. Reordering the
  // struct's members would silently shift these strings, as all of them are text.
  db.accounts.push_back({"acc-1", "offline", "Steve", "5627", "", "", ""});
  db.accounts.push_back(
      {"acc-2", "yggdrasil", "Ann", "9a9b", "https://auth.example/api", "Example", "ann@example"});
  db.active_account_id = "acc-2";
  db.format_version = 4;
  return db;
}

TEST(Records, WritesThePrettyFileForm) {
  const std::string expected = "{\n" + kSettingsText +
                               R"(  "instances": [
    {
      "id": "a1",
      "name": "生存 ✓ \"引号\"",
      "version": "1.20.1",
      "loader": "Fabric",
      "game_dir": "/data/a1\\x\t\u0001)"
                               "\x7f"
                               R"(/é",
      "managed": true,
      "memory_mb": 0,
      "last_played": null,
      "created_at": 1700000000,
      "auto_vantlock_game": false
    },
    {
      "id": "b2",
      "name": "Modded",
      "version": "1.7.10",
      "loader": "Forge",
      "game_dir": "/mc/b2",
      "managed": false,
      "memory_mb": 4096,
      "last_played": 1700000500,
      "created_at": 1690000000,
      "auto_vantlock_game": true
    }
  ],
  "account": {
    "name": "Alex",
    "uuid": "0f0e",
    "expires_at": 18446744073709551615
  },
  "accounts": [
    {
      "id": "acc-1",
      "kind": "offline",
      "name": "Steve",
      "uuid": "5627",
      "server_url": "",
      "server_name": "",
      "login_name": ""
    },
    {
      "id": "acc-2",
      "kind": "yggdrasil",
      "name": "Ann",
      "uuid": "9a9b",
      "server_url": "https://auth.example/api",
      "server_name": "Example",
      "login_name": "ann@example"
    }
  ],
  "active_account_id": "acc-2",
  "format_version": 4
})";
  EXPECT_EQ(state::write_database(full_database()), expected);

  // With nothing stored, empty lists stay on one line, and absent optional members are written as
  // null instead of being left out.
  state::Database first_start = state::Database::defaults();
  first_start.settings.player_name = "Steve";
  EXPECT_EQ(state::write_database(first_start), "{\n" + kSettingsText + R"(  "instances": [],
  "account": null,
  "accounts": [],
  "active_account_id": null,
  "format_version": 0
})");
}

TEST(Records, ReadsWhatItWrites) {
  // Compares whole structs, so a member that the writer or the reader forgets makes the values
  // differ, provided full_database() gives it something other than its default.
  const state::Database db = full_database();
  const auto read = state::read_database(state::write_database(db));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, db);

  // The single-instance functions must round-trip on their own; the second instance is used
  // because it has a last_played value.
  const auto instance = state::read_instance(state::write_instance(db.instances[1]));
  ASSERT_TRUE(instance) << instance.error();
  EXPECT_EQ(*instance, db.instances[1]);
}

TEST(Records, WriterReplacesInvalidText) {
  state::Database db = full_database();
  // Byte 0xff never occurs in valid UTF-8. The writer puts U+FFFD (bytes EF BF BD) in its place,
  // so the file stays readable text but the original byte cannot be recovered from it.
  db.instances[0].game_dir = "/mc/\xff";
  EXPECT_THAT(state::write_database(db), HasSubstr("\"/mc/\xEF\xBF\xBD\""));
}

// Member and element of a value the test built; they must exist.
json::value& at(json::value& v, std::string_view key) {
  // operator[] adds a null member when the key is absent. Cases rely on this to add members that
  // minimal_file() lacks, such as "account" or "download_threads".
  return v.as_object()[key];
}
json::value& at(json::value& v, std::size_t index) {
  // Unlike the member form, this cannot add an element: an index past the end throws.
  return v.as_array().at(index);
}

// A minimal valid file with one instance and one account; cases edit it.
json::value minimal_file() {
  // The parse result is dereferenced without a check, so this literal has to stay valid JSON. It
  // leaves out the members a file may lack, among them last_played, account, active_account_id and
  // format_version; adding one here would weaken the test of missing members.
  return *base::parse(R"({
    "settings": {},
    "instances": [{"id": "i", "name": "n", "version": "1.20", "loader": "原版",
                   "game_dir": "/g", "managed": true, "memory_mb": 0, "created_at": 5}],
    "accounts": [{"id": "a", "kind": "offline", "name": "Steve", "uuid": "u"}]
  })");
}

TEST(Records, ReadingFillsWhatMayBeMissing) {
  ScopedEnv env;
  // Fixes the name that both the reader and Settings::defaults() derive, so the comparison below
  // does not depend on who runs the test.
  env.set("USER", "tester_1");
  const auto db = state::read_database(json::pretty(minimal_file()));
  ASSERT_TRUE(db) << db.error();
  state::Settings defaults = state::Settings::defaults();
  EXPECT_EQ(db->settings, defaults);
  EXPECT_EQ(db->settings.player_name, "tester_1");
  EXPECT_EQ(db->settings.language, "auto");
  EXPECT_EQ(db->instances.at(0).last_played, std::nullopt);
  EXPECT_FALSE(db->instances.at(0).auto_vantlock_game);
  EXPECT_EQ(db->accounts.at(0).login_name, "");
  EXPECT_EQ(db->accounts.at(0).server_url, "");
  EXPECT_EQ(db->account, std::nullopt);
  EXPECT_EQ(db->active_account_id, std::nullopt);
  EXPECT_EQ(db->format_version, 0u);

  // A null account reads as a missing one; unknown members are dropped on the next write.
  json::value file = minimal_file();
  // minimal_file() has no "account", so this adds one that is explicitly null. Null is accepted
  // for the optional members set here, while a null setting or instance name is refused in the
  // cases further down.
  at(file, "account") = nullptr;
  at(file, "active_account_id") = nullptr;
  at(at(at(file, "instances"), 0), "last_played") = nullptr;
  at(file, "from_a_newer_build") = {{"x", 1}};
  at(at(file, "settings"), "unknown") = true;
  const auto with_nulls = state::read_database(json::compact(file));
  ASSERT_TRUE(with_nulls) << with_nulls.error();
  // Nulls, unknown members and the compact layout must make no difference: the result equals the
  // one read from the untouched pretty text.
  EXPECT_EQ(*with_nulls, *db);
  EXPECT_THAT(state::write_database(*with_nulls), ::testing::Not(HasSubstr("from_a_newer_build")));
}

// One refused input: `what` labels a failure, `text` is the whole file and `message` need only
// occur somewhere in the error.
struct BadFile {
  const char* what;
  std::string text;
  std::string message;  // a part of the error
};

std::string edited(void (*edit)(json::value&)) {
  json::value file = minimal_file();
  edit(file);
  return json::pretty(file);
}

TEST(Records, RefusesFilesThatBreakTheRules) {
  // A position points at the start of the offending token. In the first case the second
  // "instances" key opens at column 35. A missing member has no token, so the object that lacks it
  // is reported instead. 18446744073709551616 is 2^64, one too large for 64 bits, so its message
  // says "the number" where -1 and 300 give "the integer".
  const BadFile cases[] = {
      {"duplicate member", R"({"settings": {}, "instances": [], "instances": []})",
       R"(duplicate member "instances" at line 1, column 35)"},
      {"text after the value", R"({"settings": {}, "instances": []} {})", "expected end of input"},
      {"trailing comma", "{\"settings\": {}, \"instances\": [],\n}", "at line 2, column 1"},
      {"negative memory",
       edited([](json::value& f) { at(at(at(f, "instances"), 0), "memory_mb") = -1; }),
       "expected an unsigned 32-bit integer, found the integer -1 at line"},
      {"too many threads",
       edited([](json::value& f) { at(at(f, "settings"), "download_threads") = 300; }),
       "expected an unsigned 8-bit integer, found the integer 300 at line"},
      {"fractional time",
       edited([](json::value& f) { at(at(at(f, "instances"), 0), "created_at") = 1.5; }),
       "expected an unsigned 64-bit integer, found the number 1.5 at line"},
      {"integer wider than 64 bits",
       R"({"settings": {}, "instances": [], "format_version": 18446744073709551616})",
       "expected an unsigned 32-bit integer, found the number"},
      {"number for a string", edited([](json::value& f) { at(at(f, "settings"), "model") = 5; }),
       "expected a string, found the integer 5 at line"},
      {"null setting", edited([](json::value& f) { at(at(f, "settings"), "language") = nullptr; }),
       "expected a string, found null at line"},
      {"null instance member",
       edited([](json::value& f) { at(at(at(f, "instances"), 0), "name") = nullptr; }),
       "expected a string, found null at line"},
      {"missing managed",
       edited([](json::value& f) { at(at(f, "instances"), 0).as_object().erase("managed"); }),
       R"(missing member "managed" in struct Instance at line 11, column 5)"},
      {"missing kind",
       edited([](json::value& f) { at(at(f, "accounts"), 0).as_object().erase("kind"); }),
       R"(missing member "kind" in struct PlayerAccount at line)"},
      {"account lacking expiry", edited([](json::value& f) {
         // The account as a whole may be absent, but one that is present must be complete.
         at(f, "account") = {{"name", "A"}, {"uuid", "u"}};
       }),
       R"(missing member "expires_at" in struct Account at line)"},
      {"missing settings", R"({"instances": []})",
       R"(missing member "settings" in struct Database at line 1, column 1)"},
      {"not an object", "[]", "expected struct Database, found an array at line 1, column 1"},
      {"settings not an object", R"({"settings": [], "instances": []})",
       "expected struct Settings, found an array at line 1, column 14"},
      {"instance not an object", edited([](json::value& f) { at(at(f, "instances"), 0) = "x"; }),
       "expected struct Instance, found a string at line 11, column 5"},
      {"account of the wrong kind", edited([](json::value& f) { at(f, "account") = 1; }),
       "expected struct Account, found the integer 1 at line"},
      {"instances not an array", R"({"settings": {}, "instances": {}})",
       "expected an array, found an object at line 1, column 31"},
  };
  for (const BadFile& c : cases) {
    const auto db = state::read_database(c.text);
    // ASSERT rather than EXPECT, because error() below may be asked for only when reading failed.
    ASSERT_FALSE(db) << c.what;
    EXPECT_THAT(db.error(), HasSubstr(c.message)) << c.what;
  }
}

TEST(Records, ValueFormsHaveKeysInAscendingOrder) {
  // Unlike write_database(), which keeps the members in declaration order, these functions return
  // JSON values whose keys are sorted: "auto_vantlock_game" comes first here but last in the file.
  const state::Database db = full_database();
  EXPECT_EQ(json::compact(state::instance_value(db.instances[0])),
            R"({"auto_vantlock_game":false,"created_at":1700000000,"game_dir":"/data/a1\\x\t\u0001)"
            "\x7f"
            R"(/é","id":"a1","last_played":null,"loader":"Fabric","managed":true,"memory_mb":0,)"
            R"("name":"生存 ✓ \"引号\"","version":"1.20.1"})");
  EXPECT_EQ(json::compact(state::account_value(*db.account)),
            R"({"expires_at":18446744073709551615,"name":"Alex","uuid":"0f0e"})");
  EXPECT_EQ(json::compact(state::player_account_value(db.accounts[1])),
            R"({"id":"acc-2","kind":"yggdrasil","login_name":"ann@example","name":"Ann",)"
            R"("server_name":"Example","server_url":"https://auth.example/api","uuid":"9a9b"})");
  const json::value value = state::settings_value(db.settings);
  const json::object& settings = value.as_object();
  // Matches the number of members in kSettingsText; a new setting has to be added in both places.
  EXPECT_EQ(settings.size(), 17u);
  EXPECT_EQ(json::as_uint(settings.at("download_threads")), 16u);
  EXPECT_EQ(json::as_text(settings.at("relay_url")), net::kRelayService);
}

TEST(Records, SettingsFromACommandArgument) {
  ScopedEnv env;
  env.set("USER", "tester_1");
  // Members not given take their defaults and the unknown "extra" is ignored, so one changed
  // setting is a complete argument.
  const auto only_language =
      state::settings_from_value(json::value{{"language", "en"}, {"extra", 1}});
  ASSERT_TRUE(only_language) << only_language.error();
  state::Settings expected = state::Settings::defaults();
  expected.language = "en";
  EXPECT_EQ(*only_language, expected);

  // The array form lists values in member order; the rest keep their defaults.
  const auto listed = state::settings_from_value(json::array{"https://p.example", "m"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->provider_url, "https://p.example");
  EXPECT_EQ(listed->model, "m");
  EXPECT_EQ(listed->language, "auto");

  // Types are not converted: "2048" is text, 2048.0 is a floating-point value despite being whole,
  // and 1 is not a boolean. 256 is one above the 8-bit maximum. The last entry has 18 values for
  // 17 members, and its fourth, an empty string, would land on the numeric memory_mb.
  const json::value refused[] = {
      json::value{{"language", nullptr}},
      json::value{{"memory_mb", "2048"}},
      json::value{{"memory_mb", 2048.0}},
      json::value{{"download_threads", 256}},
      json::value{{"notifications", 1}},
      json::value(nullptr),
      json::value("x"),
      json::array(18, json::value("")),
  };
  for (const json::value& value : refused)
    EXPECT_FALSE(state::settings_from_value(value)) << json::compact(value);
}

TEST(Records, DefaultPlayerNameFollowsTheEnvironment) {
  struct Case {
    const char* user;
    const char* username;
    const char* name;
  };
  // Together the cases mark out the accepted names: 3 to 16 characters ("Abc" and a 16-character
  // name pass, "ab" and a 17-character one do not), with letters, digits and underscores passing
  // and a hyphen or space refused. USERNAME counts when USER is unset or not valid text; an empty
  // USER is set but unsuitable, so it leads straight to "Player".
  const Case cases[] = {
      {"alex_01", "other", "alex_01"},
      {"Abc", nullptr, "Abc"},
      {"a234567890123456", nullptr, "a234567890123456"},
      {"a2345678901234567", "valid_name", "Player"},  // set but unsuitable: USERNAME not tried
      {"ab", "valid_name", "Player"},
      {"jean-luc", nullptr, "Player"},
      {"", "valid_name", "Player"},
      {nullptr, "bob_1", "bob_1"},
      {"\xff\xfe", "carol", "carol"},  // not valid text counts as not set
      {nullptr, "no way", "Player"},
      {nullptr, nullptr, "Player"},
  };
  // Declared outside the loop so that the original variables are restored once, after the last
  // case.
  ScopedEnv env;
  for (const Case& c : cases) {
    env.set("USER", c.user);
    env.set("USERNAME", c.username);
    // The conditionals in the message keep a null pointer from being streamed as a C string.
    EXPECT_EQ(state::default_player_name(), c.name)
        << (c.user ? c.user : "(unset)") << " / " << (c.username ? c.username : "(unset)");
    EXPECT_EQ(state::Settings::defaults().player_name, c.name);
  }
}

TEST(Records, ValidateMemory) {
  // 0 is accepted as a special case below the range, which otherwise runs from 512 to 32768 with
  // both ends included; 511 and 32769 are the nearest refused values.
  for (std::uint32_t ok : {0u, 512u, 4096u, 32768u}) EXPECT_TRUE(state::validate_memory(ok)) << ok;
  for (std::uint32_t bad : {1u, 511u, 32769u, 4294967295u}) {
    const auto result = state::validate_memory(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), state::kMemoryInvalid);
  }
}

TEST(Records, ValidateName) {
  std::string sixty, sixty_one;
  // "é" takes two bytes in UTF-8, so the accepted name is 120 bytes long. The limit of 60
  // therefore counts characters, not bytes.
  for (int i = 0; i < 60; ++i) sixty += "é";
  sixty_one = sixty + "é";
  // Outer spaces do not make a name invalid, nor does a no-break space (C2 A0) inside it. That
  // literal is split because "\xA0b" would be read as one longer hex escape.
  for (const std::string& ok : {std::string(" a "), sixty, std::string("世界 1"),
                                std::string("a\xC2\xA0"
                                            "b")})
    EXPECT_TRUE(state::validate_name(ok)) << testing::PrintToString(ok);
  // Refused are names that are empty or all white space, including the ideographic space U+3000
  // (E3 80 80), names over the limit, names with a control character (tab, 0x7f, U+0085 as C2 85),
  // and invalid UTF-8.
  for (const std::string& bad : {std::string(""), std::string("   "), std::string("\xE3\x80\x80"),
                                 sixty_one, std::string("a\tb"), std::string("a\x7f"),
                                 std::string("a\xC2\x85"), std::string("a\xff")}) {
    const auto result = state::validate_name(bad);
    ASSERT_FALSE(result) << testing::PrintToString(bad);
    EXPECT_EQ(result.error(), state::kNameInvalid);
  }
  // Trimming covers U+3000 as well as ASCII white space, and text made of nothing else becomes
  // empty.
  EXPECT_EQ(state::trim_white_space("\xE3\x80\x80 名 \t\n"), "名");
  EXPECT_EQ(state::trim_white_space(" \n "), "");
}

}  // namespace

}  // namespace state
