// Every page command's keys, kinds and records through the windowless
// probe: the camelCase keys in reading order (each missing one named, its
// snake_case spelling not read), the type and width of each, the details of
// the record readers, and a few operation sentences passed through as they
// are. Nothing here gets as far as an operation that needs a service.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/rpc/arguments.h"
#include "core/rpc/command_table.h"
#include "core/rpc/dispatch.h"
#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"

namespace {

using rpc::PageKind;
using test_support::CoreProcess;

// How a key is read: a value that passes, values refused with the detail.
struct KeyType {
  // Spliced into the payload unquoted, so a string value carries its own quotes. It is sent when a
  // later key of the same command is under test, or under the key's snake_case spelling. The
  // reader has to accept it: a sample that is refused would make the answer name this key instead
  // of the later one.
  std::string sample;                                        // JSON text
  // Each value is sent with the keys before it at their samples and the keys after it left out.
  // The detail has to match to the letter, because whole answers are compared.
  std::vector<std::pair<std::string, std::string>> refused;  // JSON text, detail
  // Set when the command runs without the key. The missing-key calls are then skipped, as they
  // would not be refused, but the refused values are still sent. None of the optional kinds lists
  // null as refused.
  bool optional = false;
};

// These sentences are the details of plain keys. Records word theirs differently, as in "expected
// a boolean, found null". The constants below copy them while the program starts up, in order of
// definition, so the strings have to stay above their users.
const std::string kU32 = "invalid value: expected an unsigned 32-bit integer";
const std::string kU64 = "invalid value: expected an unsigned 64-bit integer";
const std::string kString = "invalid type: expected a string";
const std::string kBoolean = "invalid type: expected a boolean";

// A required string refuses null as well as a number, so null does not count as leaving the key
// out: the answer is the type error, not the missing-key sentence.
const KeyType kText{"\"x\"", {{"5", kString}, {"null", kString}}};
const KeyType kOptionalText{"\"x\"", {{"5", kString}, {"[]", kString}}, true};
const KeyType kBool{"true", {{"\"true\"", kBoolean}, {"null", kBoolean}}};
const KeyType kOptionalBool{"true", {{"1", kBoolean}}, true};
// 4294967296 is 2^32, one past the largest value that fits. 2048.5 shows that a fraction is
// refused rather than rounded.
const KeyType kU32Key{"0", {{"-1", kU32}, {"4294967296", kU32}, {"2048.5", kU32}}};
// The last value is the JSON string "1": digits inside quotes are not taken as a number.
const KeyType kOptionalU64{"0", {{"-1", kU64}, {"1.5", kU64}, {"\"1\"", kU64}}, true};
// 2147483648 is 2^31, one past the largest signed value. The sentence says signed here, which
// tells this reader apart from the one behind kU32Key.
const KeyType kI32{"0",
                   {{"2147483648", "invalid value: expected a signed 32-bit integer"},
                    {"0.5", "invalid value: expected a signed 32-bit integer"}}};
// A value that is no list and a list with a wrong element get the same detail, so the position of
// the bad element is not reported.
const KeyType kTexts{"[]",
                     {{"\"x\"", "invalid type: expected a list of strings"},
                      {"[1]", "invalid type: expected a list of strings"}}};
// Only the outer list is checked when the key is read. No refused element is listed, unlike
// kTexts.
const KeyType kValues{"[]", {{"{}", "invalid type: expected a list"}}};
// The values must be strings even where they look like booleans: {"a":false} is refused, while an
// empty object passes.
const KeyType kTextObject{"{}",
                          {{"{\"a\":false}", "invalid type: expected an object of strings"},
                           {"[]", "invalid type: expected an object of strings"}}};

// Builds the kind for a key that holds a whole record. The name is the one the reader puts in its
// message, not the key: record("{}", "Options") refuses null with "expected struct Options, found
// null". Finer errors inside a record are left to the second test.
KeyType record(std::string sample, std::string name) {
  return {std::move(sample), {{"null", "expected struct " + name + ", found null"}}};
}
const KeyType kOptions = record("{}", "Options");
// An empty object has to pass, because save_settings sends it in front of the refused values of
// its second key. If a member were required, those answers would name settings instead of key.
const KeyType kSettings = record("{}", "Settings");
// Leaves out kind and instance_id, which may be absent: a filter without them that also lacks
// offset is refused for offset alone.
const KeyType kFilter =
    record(R"({"query":"","category":"","sort":"relevance","offset":0})", "Filter");
// This sample goes out in front of the refused preset values, so it has to be a complete record.
// The array form has four places, the third of which may be null, while the object form here needs
// only three members.
const KeyType kVideo = record(R"({"fov":70,"render_distance":8,"brightness":50})", "Video");
const KeyType kExport =
    record(R"({"id":"x","name":"x","format":"zip","dimension":"x","destination":"x"})", "Request");
const KeyType kImport = record(R"({"id":"x","source":"x","prefix":"x"})", "Request");
const KeyType kExternal = record(R"({"keys":[],"mode":"copy"})", "Request");
// Members inside a record keep snake_case, unlike the camelCase keys of the commands: max_players
// is read here and maxPlayers is refused as an unknown field. The sample holds eight of the eleven
// members and leaves out world, address and p2p_method.
const KeyType kStart = record(
    R"({"instance":"i","mode":"world","network":"relay","port":0,"max_players":5,"memory_mb":0,"accept_eula":false,"offline_identity":false})",
    "StartRequest");

struct Key {
  std::string name;  // camelCase, as the page sends it
  // Points at one of the constants above and does not own it. Many keys share one kind, so
  // changing a constant changes the calls made for each key that uses it.
  const KeyType* type;
};
struct Command {
  std::string name;
  // Compared with the kind in the row that rpc::find_row returns, so a change of kind there has to
  // be repeated here.
  PageKind kind;
  // Kept in the order in which the command reads them. The first test sends the first i keys and
  // expects the refusal to name key i, so two swapped entries fail even though the set of names is
  // right. An empty list means only the row and its kind are checked.
  std::vector<Key> keys;
};

// The page commands with their kinds and keys, group by group.
const std::vector<Command>& commands() {
  // Built on the first call and then shared by the tests. The tests walk this list rather than the
  // rows of the rpc table, so a new page command is covered only once it has an entry here.
  static const std::vector<Command> table = {
      // Instances and launching.
      {"install_instance",
       PageKind::async,
       {{"name", &kText}, {"version", &kText}, {"loader", &kText}}},
      {"launch_instance", PageKind::heap, {{"id", &kText}, {"requestId", &kOptionalText}}},
      {"stop_instance", PageKind::sync, {{"id", &kText}}},
      {"cancel_job", PageKind::sync, {{"id", &kText}}},
      {"offline_launcher", PageKind::sync, {{"id", &kText}}},
      {"open_instance", PageKind::sync, {{"id", &kText}}},
      {"archive_instance", PageKind::sync, {{"id", &kText}}},
      {"restore_instance", PageKind::sync, {{"id", &kText}}},
      {"delete_instance", PageKind::async, {{"id", &kText}, {"confirmationPath", &kText}}},
      {"update_instance",
       PageKind::heap,
       {{"id", &kText},
        {"name", &kText},
        {"memoryMb", &kU32Key},
        {"autoVantlockGame", &kOptionalBool}}},
      {"import_instance",
       PageKind::sync,
       {{"path", &kText}, {"version", &kText}, {"name", &kText}}},
      {"scan_import", PageKind::sync, {{"path", &kText}}},
      // Launch options and Java.
      {"instance_launch_options", PageKind::sync, {{"id", &kText}}},
      {"save_launch_options", PageKind::async, {{"id", &kText}, {"options", &kOptions}}},
      {"import_java_agent", PageKind::async, {{"id", &kText}, {"source", &kText}}},
      {"list_java_installations", PageKind::async, {{"refresh", &kOptionalBool}}},
      {"minecraft_server_status", PageKind::async, {{"address", &kText}}},
      // The companion mod's bridge.
      {"game_bridge_status", PageKind::async, {{"id", &kText}}},
      {"game_bridge_health", PageKind::async, {{"id", &kText}}},
      {"game_bridge_state", PageKind::async, {{"id", &kText}}},
      {"game_bridge_events", PageKind::async, {{"id", &kText}, {"since", &kOptionalU64}}},
      {"game_bridge_open_lan", PageKind::async, {{"id", &kText}}},
      {"game_bridge_close_lan", PageKind::async, {{"id", &kText}}},
      {"game_bridge_add_server",
       PageKind::async,
       {{"id", &kText}, {"ip", &kText}, {"name", &kOptionalText}}},
      // Accounts.
      {"sign_out", PageKind::sync, {}},
      {"open_login_page", PageKind::sync, {}},
      {"begin_login", PageKind::async, {}},
      {"poll_login", PageKind::async, {}},
      {"external_account_login",
       PageKind::async,
       {{"server", &kText},
        {"username", &kText},
        {"password", &kText},
        {"targetId", &kOptionalText}}},
      {"save_external_account", PageKind::async, {{"loginId", &kText}, {"profile", &kText}}},
      {"cancel_external_login", PageKind::sync, {{"loginId", &kText}}},
      {"add_offline_account", PageKind::async, {{"name", &kText}}},
      {"select_player_account", PageKind::async, {{"id", &kText}}},
      {"delete_player_account", PageKind::async, {{"id", &kText}}},
      // Skins and the skin library.
      {"skin_profile", PageKind::sync, {}},
      {"skin_import", PageKind::async, {{"path", &kText}}},
      {"skin_export", PageKind::async, {{"path", &kText}}},
      {"skin_download", PageKind::async, {{"player", &kText}}},
      {"skin_reset", PageKind::async, {}},
      {"skin_model", PageKind::async, {{"model", &kText}}},
      {"skin_library", PageKind::async, {}},
      {"skin_library_import", PageKind::async, {{"path", &kText}}},
      {"skin_library_download", PageKind::async, {{"player", &kText}}},
      {"skin_library_update",
       PageKind::async,
       {{"id", &kText}, {"name", &kText}, {"model", &kText}}},
      {"skin_library_apply", PageKind::async, {{"id", &kOptionalText}, {"accountId", &kText}}},
      {"skin_library_remove", PageKind::async, {{"id", &kText}}},
      {"skin_library_export", PageKind::async, {{"id", &kText}, {"path", &kText}}},
      // The catalogue and mod updates.
      {"mod_catalog_search", PageKind::async, {{"filter", &kFilter}}},
      {"mod_catalog_install",
       PageKind::async,
       {{"id", &kText}, {"project", &kText}, {"kind", &kOptionalText}}},
      {"mod_catalog_recommend", PageKind::async, {{"id", &kText}}},
      {"mod_catalog_inventory", PageKind::sync, {{"id", &kText}}},
      {"content_catalog_inventory", PageKind::sync, {{"id", &kText}, {"kind", &kText}}},
      {"modrinth_search", PageKind::async, {{"query", &kText}, {"kind", &kText}}},
      {"modrinth_install",
       PageKind::async,
       {{"id", &kText}, {"kind", &kText}, {"query", &kText}, {"project", &kOptionalText}}},
      {"instance_mods", PageKind::async, {{"id", &kText}}},
      {"instance_mod_update", PageKind::async, {{"id", &kText}, {"name", &kText}}},
      {"instance_mod_icons", PageKind::async, {{"id", &kText}, {"files", &kTexts}}},
      {"mod_icons_refresh", PageKind::async, {{"sources", &kValues}}},
      {"mod_icons_cached", PageKind::async, {{"sources", &kValues}}},
      // Content folders, pack icons and dropped files.
      {"instance_content", PageKind::async, {{"id", &kText}, {"kind", &kText}}},
      {"content_open",
       PageKind::async,
       {{"id", &kText}, {"kind", &kText}, {"name", &kOptionalText}}},
      {"content_import", PageKind::async, {{"id", &kText}, {"kind", &kText}, {"paths", &kTexts}}},
      {"content_toggle",
       PageKind::async,
       {{"id", &kText}, {"kind", &kText}, {"name", &kText}, {"on", &kBool}}},
      {"video_presets", PageKind::sync, {}},
      {"video_save_settings",
       PageKind::async,
       {{"id", &kText}, {"video", &kVideo}, {"preset", &kOptionalText}}},
      {"pack_icons", PageKind::async, {{"id", &kText}, {"kind", &kText}, {"names", &kTexts}}},
      {"drop_inspect", PageKind::async, {{"path", &kText}}},
      {"drop_install_pack", PageKind::async, {{"token", &kText}}},
      {"drop_install_jars",
       PageKind::async,
       {{"tokens", &kTexts}, {"id", &kText}, {"allowUnknown", &kBool}}},
      {"drop_discard", PageKind::sync, {{"tokens", &kTexts}}},
      // Worlds.
      {"list_worlds", PageKind::sync, {{"id", &kText}}},
      {"save_world_rules",
       PageKind::async,
       {{"id", &kText}, {"name", &kText}, {"changes", &kTextObject}}},
      {"move_world", PageKind::async, {{"id", &kText}, {"name", &kText}, {"destination", &kText}}},
      {"delete_world", PageKind::async, {{"id", &kText}, {"name", &kText}}},
      {"delete_screenshot", PageKind::async, {{"id", &kText}, {"name", &kText}}},
      {"list_trash", PageKind::sync, {}},
      {"restore_trash", PageKind::async, {{"id", &kText}}},
      {"world_export_start", PageKind::async, {{"request", &kExport}}},
      {"world_export_preview",
       PageKind::async,
       {{"id", &kText},
        {"name", &kText},
        {"dimensionId", &kText},
        {"centerX", &kI32},
        {"centerZ", &kI32},
        {"span", &kU32Key}}},
      {"world_export_info", PageKind::async, {{"id", &kText}, {"name", &kText}}},
      {"world_import_start", PageKind::async, {{"request", &kImport}}},
      {"world_import_inspect", PageKind::async, {{"source", &kText}}},
      // Schematics and other launchers' instances.
      {"schematic_list", PageKind::async, {{"id", &kText}}},
      {"schematic_preview",
       PageKind::async,
       {{"id", &kText}, {"name", &kText}, {"precise", &kOptionalBool}}},
      {"schematic_thumbnail", PageKind::async, {{"id", &kText}, {"name", &kText}}},
      {"schematic_delete", PageKind::async, {{"id", &kText}, {"name", &kText}}},
      {"schematic_import", PageKind::async, {{"id", &kText}, {"paths", &kTexts}}},
      {"scan_external_instances", PageKind::async, {{"source", &kOptionalText}}},
      {"import_external_instances", PageKind::async, {{"request", &kExternal}}},
      // Multiplayer.
      {"multiplayer_start", PageKind::async, {{"request", &kStart}}},
      {"multiplayer_join", PageKind::heap, {{"id", &kText}, {"code", &kText}}},
      {"multiplayer_stop", PageKind::async, {{"id", &kText}}},
      {"multiplayer_cancel_join", PageKind::sync, {{"id", &kText}}},
      {"multiplayer_sessions", PageKind::sync, {}},
      {"multiplayer_network", PageKind::async, {{"skipRelay", &kOptionalBool}}},
      {"multiplayer_recommend",
       PageKind::async,
       {{"id", &kText}, {"mode", &kText}, {"latencyMs", &kOptionalU64}}},
      {"p2p_network", PageKind::sync_step, {}},
      {"terracotta_status", PageKind::sync, {}},
      // Backup and software updates.
      {"backup_device", PageKind::sync, {}},
      {"backup_enroll", PageKind::async, {{"url", &kText}, {"code", &kOptionalText}}},
      {"backup_index", PageKind::async, {}},
      {"backup_worlds", PageKind::sync, {}},
      {"backup_start", PageKind::async, {{"instance", &kText}, {"world", &kText}}},
      {"backup_restore", PageKind::async, {{"instance", &kText}, {"id", &kText}}},
      {"backup_delete", PageKind::async, {{"id", &kText}}},
      {"check_software_update", PageKind::async, {}},
      {"software_update_state", PageKind::sync, {}},
      {"cancel_software_update", PageKind::sync, {}},
      // State, settings and versions.
      {"snapshot", PageKind::async, {}},
      {"instance_list", PageKind::sync, {}},
      {"versions", PageKind::async, {}},
      {"versions_cached", PageKind::sync, {}},
      {"save_settings", PageKind::async, {{"settings", &kSettings}, {"key", &kOptionalText}}},
      // Assistant reports, logs and automation.
      {"provider_test", PageKind::async, {}},
      {"game_error_ai", PageKind::async, {{"token", &kText}, {"requestId", &kText}}},
      {"game_error_pending", PageKind::sync, {}},
      {"game_error_ack", PageKind::sync, {{"token", &kText}}},
      {"read_logs", PageKind::sync, {{"id", &kText}}},
      {"automation_tree", PageKind::sync, {}},
      {"export_theme", PageKind::sync, {{"path", &kText}, {"content", &kText}}},
      {"install_java", PageKind::async, {}},
      {"permission_status", PageKind::sync, {}},
      {"open_privacy_settings", PageKind::sync, {}},
      {"open_product_website", PageKind::sync, {}},
  };
  return table;
}

// Puts an underscore before each ASCII capital and lowers it: confirmationPath becomes
// confirmation_path and memoryMb becomes memory_mb. A name without capitals comes back unchanged,
// which the first test uses to tell that there is no second spelling to try.
std::string snake_case(std::string_view camel) {
  std::string snake;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      snake += '_';
      // The loop variable is a copy, so the caller's text is untouched. The sum is done in int,
      // hence the cast back: 'P' - 'A' + 'a' gives 'p'.
      c = static_cast<char>(c - 'A' + 'a');
    }
    snake += c;
  }
  return snake;
}

// One call of a script and the answer member it must get ("err":"..." or "ok":...).
struct Exchange {
  // Sent to the probe as one line. Its place in the vector is the number n that the answer
  // carries, counted from zero.
  std::string line;
  // The raw text between the leading n member and the closing brace, for example "ok":null.
  // Comparing text rather than parsed values also checks escaping and member order.
  std::string answer;
};

// Neither argument is escaped. The payload has to be JSON already, though not always an object:
// one call below passes a bare 5.
std::string call_line(std::string_view command, std::string_view payload) {
  return "{\"call\":\"" + std::string(command) + "\",\"payload\":" + std::string(payload) + "}";
}

// The sentence around the detail comes from the same rpc function that is linked into this test,
// so what is checked is which key, command and detail the probe reports. Note that the function
// takes the key first, while the helpers here take the command first.
std::string refusal(std::string_view command, std::string_view key, std::string_view detail) {
  return "\"err\":" + json::quoted(rpc::page_invalid_args(key, command, detail));
}

// A missing key is a refusal whose detail is itself a sentence about the command and the key, so
// both names are used twice.
std::string missing(std::string_view command, std::string_view key) {
  return refusal(command, key, rpc::page_missing_key(command, key));
}

// The payload with the first `count` keys at their samples, then `extra`.
std::string payload(const Command& command, std::size_t count, std::string extra = "") {
  // For update_instance with a count of 2 and "memory_mb":0 as the extra member, the result is
  // {"id":"x","name":"x","memory_mb":0}. A count of 0 with nothing extra gives {}.
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ",";
    text += json::quoted(command.keys[i].name) + ":" + command.keys[i].type->sample;
  }
  // With no keys in front, a comma would leave the object starting with one, which is not valid
  // JSON.
  if (!extra.empty()) text += (count ? "," : "") + extra;
  return text + "}";
}

// Runs `exchanges` through one probe in script mode; the answers by call.
std::vector<std::string> run_script(const std::vector<Exchange>& exchanges) {
  // Declared before the process, so it is destroyed after it and the folder outlives the probe's
  // own use of it.
  test_support::TempDir home;
  // The data directory, the configuration directory, HOME and the working directory all point into
  // the temporary folder. A run therefore starts without instances or earlier scans, which the
  // expected sentences depend on.
  test_support::CoreLaunch launch{.args = {"--data-dir", (home / "data").string(), "script"},
                                  .env = {{"XDG_CONFIG_HOME", (home / "config").string()},
                                          {"HOME", home.path().string()},
                                          {"KESTROVE_PREVIEW_DATA_DIR", std::nullopt}},
                                  .working_dir = home.path()};
  CoreProcess process(KESTROVE_LEGACY_PROBE_EXE, launch);
  // The calls go out in one go, before any answer is read. This works because no call here needs a
  // value from an earlier answer; the last test, which does need one, talks to its probe call by
  // call.
  for (const Exchange& exchange : exchanges) EXPECT_TRUE(process.send(exchange.line));
  // The end of input tells the probe that no more calls follow. The loop below reads until the
  // output ends, so the input has to be closed first.
  process.close_input();
  // One empty slot for each call. An answer that never arrives leaves its slot empty, which cannot
  // equal an expected answer, so the loss shows up as a failed comparison.
  std::vector<std::string> answers(exchanges.size());
  while (auto line = process.read_line()) {
    auto frame = base::parse(*line);
    // Events share the output with the answers and are passed over, as are lines that do not
    // parse. An answer that was garbled therefore appears later as an empty slot.
    if (!frame || json::member(*frame, "event")) continue;
    auto n = json::uint_member(*frame, "n");
    // A line without a usable number, or with one past the last call, belongs to no slot. It is
    // reported with its text and reading goes on, so the remaining answers are still collected.
    if (!n || *n >= answers.size()) {
      ADD_FAILURE() << *line;
      continue;
    }
    // Cuts the frame by length, which relies on n coming first and on there being no spaces. For
    // {"n":12,"ok":null} the prefix has 8 of the 18 characters, so 18 - 8 - 1 = 9 characters
    // remain: "ok":null. Answers are stored by number, so they may arrive in any order.
    const std::string prefix = "{\"n\":" + std::to_string(*n) + ",";
    answers[*n] = line->substr(prefix.size(), line->size() - prefix.size() - 1);
  }
  // Checked after the output has been read to its end. A failure prints what the probe wrote to
  // its error stream.
  EXPECT_EQ(process.wait(), 0) << process.error_output();
  return answers;
}

void expect_answers(const std::vector<Exchange>& exchanges) {
  // The whole batch runs in one process. The comparisons below do not stop at the first
  // difference, so a single run lists every call that went wrong.
  const std::vector<std::string> answers = run_script(exchanges);
  for (std::size_t i = 0; i < exchanges.size(); ++i)
    EXPECT_EQ(answers[i], exchanges[i].answer) << exchanges[i].line;
}

// Collects the calls for the whole table first and then runs them through one probe. For
// delete_instance that makes seven calls: id missing and two wrong values for it, then
// confirmationPath missing, given as confirmation_path, and two wrong values.
TEST(LegacyCommands, EveryCommandHasItsKindAndReadsItsKeysInOrder) {
  std::vector<Exchange> exchanges;
  for (const Command& command : commands()) {
    const rpc::CommandRow* row = rpc::find_row(command.name);
    // Stops the test, because the next line reads through the pointer. The row must also be marked
    // as a page command, not merely exist.
    ASSERT_TRUE(row && row->page) << command.name;
    EXPECT_EQ(row->kind, command.kind) << command.name;
    for (std::size_t i = 0; i < command.keys.size(); ++i) {
      const Key& key = command.keys[i];
      // A call that only leaves out an optional key would not be refused for it and could go on to
      // the operation.
      if (!key.type->optional) {
        // The payload ends just before key i, so the keys after it are missing too. The answer has
        // to name key i, which proves the reading order and not just that something was missing.
        exchanges.push_back(
            {call_line(command.name, payload(command, i)), missing(command.name, key.name)});
        // Without this check, a name such as id would be sent under its proper spelling with a
        // good value, and the expected missing-key answer would be wrong.
        if (snake_case(key.name) != key.name)
          exchanges.push_back({call_line(command.name, payload(command, i,
                                                               json::quoted(snake_case(key.name)) +
                                                                   ":" + key.type->sample)),
                               missing(command.name, key.name)});
      }
      // Later keys are still absent here, so the wrong type of key i has to be reported before a
      // missing key i + 1. Optional keys take part as well.
      for (const auto& [value, detail] : key.type->refused)
        exchanges.push_back(
            {call_line(command.name, payload(command, i, json::quoted(key.name) + ":" + value)),
             refusal(command.name, key.name, detail)});
    }
  }
  expect_answers(exchanges);
}

// Goes deeper than the null refusals of the first test: wrong members, wrong lengths and numbers
// out of range inside a record. The calls after these use correct records, to show that the
// accepted forms really do get through.
TEST(LegacyCommands, RecordsAreReadWithTheirDetails) {
  struct Case {
    std::string command;
    // Holds the keys that the command reads before the record. Without them the answer would be
    // about the missing id and the record would not be reached.
    std::string before;  // members before the record, with a trailing comma
    std::string key;
    std::string value;
    std::string detail;
  };
  // Starts with the closing backtick of the field name, so a case supplies only the opening part:
  // "unknown field `instanceId" plus this tail. The names stand in the order in which the reader
  // lists them.
  const std::string unknown_filter =
      "`, expected one of `kind`, `instance_id`, `query`, `category`, `sort`, `offset`";
  const std::string unknown_start =
      "`, expected one of `instance`, `mode`, `network`, `world`, `port`, `max_players`, "
      "`memory_mb`, `address`, `accept_eula`, `offline_identity`, `p2p_method`";
  // Has neither braces nor port, so that a case can close it as it is to get the missing port, or
  // add a port of its own. 70000 is too large for 16 bits, which end at 65535.
  const std::string start_fields =
      R"("instance":"i","mode":"world","network":"relay","max_players":5,"memory_mb":0,"accept_eula":false,"offline_identity":false)";
  // Length errors have two forms. Too few values names the struct and its full size, so
  // [70,8,null] gives length 3 of 4; too many says "fewer elements", so nine launch options
  // against a limit of eight give length 9. A wrong value is reported before members that are
  // still missing: {"fov":-1} is refused for the -1, and 300 players for exceeding 255, although
  // both records are incomplete.
  const std::vector<Case> cases = {
      // Launch options: an object (other members skipped) or at most eight values.
      {"save_launch_options", R"("id":"none",)", "options", "[1,2,3,4,5,6,7,8,9]",
       "invalid length 9, expected fewer elements in array"},
      {"save_launch_options", R"("id":"none",)", "options", R"({"auto_join":null})",
       "expected a boolean, found null"},
      {"save_launch_options", R"("id":"none",)", "options", R"({"signature":5})",
       "expected a string, found the integer 5"},
      {"save_launch_options", R"("id":"none",)", "options", R"({"agents":{}})",
       "expected a sequence of struct Agent, found an object"},
      {"save_launch_options", R"("id":"none",)", "options", "\"x\"",
       "expected struct Options, found a string"},
      // Settings: at most 17 values; null is a type error.
      {"save_settings", "", "settings", R"({"language":null})", "expected a string, found null"},
      {"save_settings", "", "settings",
       R"(["","","","","","","","","","","","","","","","","",""])",
       "invalid length 18, expected fewer elements in array"},
      // The catalogue filter: strict, exactly six values.
      {"mod_catalog_search", "", "filter",
       R"({"instanceId":"i","query":"","category":"","sort":"relevance","offset":0})",
       "unknown field `instanceId" + unknown_filter},
      {"mod_catalog_search", "", "filter", R"({"query":"","category":"","sort":"relevance"})",
       "missing member \"offset\" in struct Filter"},
      {"mod_catalog_search", "", "filter",
       R"({"kind":null,"query":"","category":"","sort":"relevance","offset":0})",
       "expected a string, found null"},
      {"mod_catalog_search", "", "filter", R"(["mods",null,"","","relevance"])",
       "invalid length 5, expected struct Filter with 6 elements"},
      {"mod_catalog_search", "", "filter", R"(["mods",null,"","","relevance",0,1])",
       "invalid length 7, expected fewer elements in array"},
      // Video settings: four values; members by their own names only.
      {"video_save_settings", R"("id":"none",)", "video",
       R"({"fov":70,"renderDistance":8,"brightness":50})",
       "missing member \"render_distance\" in struct Video"},
      {"video_save_settings", R"("id":"none",)", "video", R"({"fov":-1})",
       "expected an unsigned 32-bit integer, found the integer -1"},
      {"video_save_settings", R"("id":"none",)", "video", "[70,8,null]",
       "invalid length 3, expected struct Video with 4 elements"},
      {"video_save_settings", R"("id":"none",)", "video", "[70,8,null,50,1]",
       "invalid length 5, expected fewer elements in array"},
      // World export and import requests and the box.
      {"world_export_start", "", "request",
       R"({"id":"x","name":"x","format":"zip","dimension":"x"})",
       "missing member \"destination\" in struct Request"},
      {"world_export_start", "", "request",
       R"({"id":"x","name":"x","format":"schem","dimension":"x","destination":"x","bounds":{"minX":0}})",
       "missing member \"min_x\" in struct Bounds"},
      {"world_export_start", "", "request",
       R"({"id":"x","name":"x","format":"schem","dimension":"x","destination":"x","bounds":[0,1,2,3,4,2147483648]})",
       "expected a signed 32-bit integer, found the integer 2147483648"},
      {"world_export_start", "", "request", R"(["x","x","zip","x","x"])",
       "invalid length 5, expected struct Request with 6 elements"},
      {"world_import_start", "", "request", R"(["x","x","x","x"])",
       "invalid length 4, expected fewer elements in array"},
      {"world_import_start", "", "request", R"({"id":"x","source":"x"})",
       "missing member \"prefix\" in struct Request"},
      {"save_world_rules", R"("id":"x","name":"x",)", "changes", R"({"keepInventory":false})",
       "invalid type: expected an object of strings"},
      // Other launchers' instances: two values.
      {"import_external_instances", "", "request", R"({"mode":"copy"})",
       "missing member \"keys\" in struct Request"},
      {"import_external_instances", "", "request", R"({"keys":[1],"mode":"copy"})",
       "expected a string, found the integer 1"},
      {"import_external_instances", "", "request", R"([[]])",
       "invalid length 1, expected struct Request with 2 elements"},
      // The hosting request: strict, 10 or 11 values.
      {"multiplayer_start", "", "request", "{" + start_fields + R"(,"port":0,"maxPlayers":5})",
       "unknown field `maxPlayers" + unknown_start},
      {"multiplayer_start", "", "request", "{" + start_fields + "}",
       "missing member \"port\" in struct StartRequest"},
      {"multiplayer_start", "", "request", "{" + start_fields + R"(,"port":70000})",
       "expected an unsigned 16-bit integer, found the integer 70000"},
      {"multiplayer_start", "", "request",
       R"({"instance":"i","mode":"world","network":"relay","port":0,"max_players":300})",
       "expected an unsigned 8-bit integer, found the integer 300"},
      {"multiplayer_start", "", "request", R"(["i","world","relay",null,0,5,0,null,false])",
       "invalid length 9, expected struct StartRequest with 11 elements"},
      {"multiplayer_start", "", "request",
       R"(["i","world","relay",null,0,5,0,null,false,false,"auto",1])",
       "invalid length 12, expected fewer elements in array"},
      {"multiplayer_start", "", "request", "null", "expected struct StartRequest, found null"},
  };
  std::vector<Exchange> exchanges;
  // The first case becomes {"id":"none","options":[1,2,3,4,5,6,7,8,9]}, and the refusal has to
  // name options with the length as its detail.
  for (const Case& c : cases)
    exchanges.push_back(
        {call_line(c.command, "{" + c.before + json::quoted(c.key) + ":" + c.value + "}"),
         refusal(c.command, c.key, c.detail)});
  // Records in their array forms are read and reach the operation, whose
  // sentence comes back unchanged.
  const std::string no_instance = "\"err\":\"找不到这个实例，请刷新列表。\"";
  // The sentences, in turn, say that the instance cannot be found and the list should be
  // refreshed, that the scan results have expired, and, in update_instance's shorter wording, that
  // the instance cannot be found. They come up because the fresh data directory holds no instance
  // called none and no scan was made. A null in an array keeps the place of an optional member,
  // such as the box in the export request.
  const std::vector<Exchange> reached = {
      {call_line("save_launch_options", R"({"id":"none","options":["Sig","maximized"]})"),
       no_instance},
      {call_line("video_save_settings", R"({"id":"none","video":[70,8,null,50]})"), no_instance},
      {call_line("world_import_start", R"({"request":["none","/x","p"]})"), no_instance},
      {call_line("world_export_start",
                 R"({"request":["none","w","zip","minecraft:overworld",null,"/tmp"]})"),
       no_instance},
      {call_line("save_world_rules", R"({"id":"none","name":"w","changes":{}})"), no_instance},
      {call_line("import_external_instances", R"({"request":[["k"],"copy"]})"),
       "\"err\":\"扫描结果已过期，请重新扫描。\""},
      {call_line("update_instance", R"({"id":"none","name":"n","memoryMb":0})"),
       "\"err\":\"找不到实例\""},
      // Answers whatever the payload.
      {call_line("list_trash", "5"), "\"ok\":[]"},
      {call_line("cancel_job", R"({"id":"none"})"), "\"ok\":null"},
  };
  // Appended before the run, so refused and accepted calls share one process and the numbering
  // simply continues.
  exchanges.insert(exchanges.end(), reached.begin(), reached.end());
  expect_answers(exchanges);
}

// The rows whose answers keep their records' declared member order; every
// other answer is written with its keys in ascending order.
TEST(LegacyCommands, TypedRecordsKeepTheirOrderAndAssembledValuesAreSorted) {
  // Commands whose answers are written as built. A command that is not named here is expected to
  // be marked as sorted, so a change of answer order in the rpc table needs a change in this set
  // too.
  const std::set<std::string> declared = {"import_instance",
                                          "instance_launch_options",
                                          "import_java_agent",
                                          "list_java_installations",
                                          "save_external_account",
                                          "add_offline_account",
                                          "select_player_account",
                                          "delete_player_account",
                                          "instance_mod_icons",
                                          "mod_icons_refresh",
                                          "mod_icons_cached",
                                          "pack_icons",
                                          "drop_inspect",
                                          "world_import_inspect",
                                          "schematic_list",
                                          "schematic_preview",
                                          "schematic_thumbnail",
                                          "schematic_import",
                                          "multiplayer_sessions",
                                          "check_software_update",
                                          "software_update_state",
                                          "mod_catalog_inventory",
                                          "content_catalog_inventory",
                                          "instance_mods",
                                          "p2p_network",
                                          "multiplayer_join"};
  for (const Command& command : commands()) {
    const rpc::CommandRow* row = rpc::find_row(command.name);
    ASSERT_TRUE(row) << command.name;
    // First the marking of each row is checked. The calls further down then show what the two
    // orders look like in real answers.
    EXPECT_EQ(row->answer_order, declared.contains(command.name) ? rpc::AnswerOrder::as_built
                                                                 : rpc::AnswerOrder::sorted)
        << command.name;
  }

  test_support::TempDir home;
  // Stands beside the data directory, not in it, as a game folder that already existed would. That
  // is why the import below reports it as game_dir with managed set to false.
  const std::filesystem::path game = home / "game";
  // The version folder and the JSON file in it share one name. This small layout is enough for the
  // scan to list 1.21.
  std::filesystem::create_directories(game / "versions" / "1.21");
  test_support::write_file(game / "versions" / "1.21" / "1.21.json", R"({"id":"1.21"})");
  test_support::CoreLaunch launch{.args = {"--data-dir", (home / "data").string(), "script"},
                                  .env = {{"XDG_CONFIG_HOME", (home / "config").string()},
                                          {"HOME", home.path().string()},
                                          {"KESTROVE_PREVIEW_DATA_DIR", std::nullopt}},
                                  .working_dir = home.path()};
  // Kept open for the whole conversation: the instance made by the second call is used by the
  // third and fourth.
  CoreProcess process(KESTROVE_LEGACY_PROBE_EXE, launch);
  // Sends one call and takes the very next line as its answer. Unlike run_script it does not pass
  // over events, so it suits only commands that write none before they answer. If the output has
  // ended, it returns an empty string, which fails the comparison.
  auto ask = [&](std::string_view command, const json::value& payload) {
    EXPECT_TRUE(process.send(call_line(command, json::compact(payload))));
    auto line = process.read_line();
    return line.value_or("");
  };
  const std::string folder = game.string();
  // The numbers count the calls of this process from zero and are written into the expected texts,
  // so another call put in between shifts those that follow. The folder is quoted as JSON because
  // a path may hold characters that need escaping.
  EXPECT_EQ(ask("scan_import", {{"path", folder}}),
            R"({"n":0,"ok":{"path":)" + json::quoted(folder) + R"(,"versions":["1.21"]}})");
  // The name contains quotation marks, so the answers below also show that they are escaped on the
  // way out.
  const std::string imported =
      ask("import_instance", {{"path", folder}, {"version", "1.21"}, {"name", "G \"q\""}});
  // Parsed only to fetch the two values that differ from run to run, the id and the creation time.
  // The comparison itself uses the raw line, since parsing would lose the member order under test.
  auto frame = base::parse(imported);
  ASSERT_TRUE(frame) << imported;
  const json::value* instance = json::member(*frame, "ok");
  ASSERT_TRUE(instance) << imported;
  const std::string id(json::text_member(*instance, "id").value_or(""));
  // Turned back into JSON text, so it can be set into the expected answers whatever its type.
  const std::string created = json::compact(*json::member(*instance, "created_at"));
  // The declared order starts with id and name and ends with auto_vantlock_game. Sorted keys would
  // put that last member first, as the instance_list answer does.
  EXPECT_EQ(imported, R"({"n":1,"ok":{"id":")" + id +
                          R"(","name":"G \"q\"","version":"1.21","loader":"原版","game_dir":)" +
                          json::quoted(folder) +
                          R"(,"managed":false,"memory_mb":0,"last_played":null,"created_at":)" +
                          created + R"(,"auto_vantlock_game":false}})");
  // Nothing has been saved for the new instance, so these are the defaults. An undecided
  // auto_language is written as null rather than left out, and signature comes first although it
  // would be last but one in sorted order.
  EXPECT_EQ(ask("instance_launch_options", {{"id", id}}),
            R"({"n":2,"ok":{"signature":"Kestrove","window_mode":"default","auto_language":null,)"
            R"("agents":[],"auto_join":false,"server_address":"","java_path":"",)"
            R"("garbage_collector":"auto"}})");
  // The same instance again, now with its members in ascending order from auto_vantlock_game to
  // version. The sorting reaches nested objects as well as the outer one, where instances comes
  // before running.
  EXPECT_EQ(ask("instance_list", json::object{}),
            R"({"n":3,"ok":{"instances":[{"auto_vantlock_game":false,"created_at":)" + created +
                R"(,"game_dir":)" + json::quoted(folder) + R"(,"id":")" + id +
                R"(","last_played":null,"loader":"原版","managed":false,"memory_mb":0,)"
                R"("name":"G \"q\"","version":"1.21"}],"running":[]}})");
  // The probe waits for further calls while its input is open, so the input is closed before
  // waiting for the exit status.
  process.close_input();
  EXPECT_EQ(process.wait(), 0) << process.error_output();
}

}  // namespace
