/*
 * Reads, checks and stores each instance's launch options as a JSON file. Stored text and
 * submitted values share one set of record readers, which accept an object or a positional array
 * and leave defaults where a field is absent. A save loads the stored options first, checks and
 * normalizes the submission against them, and then replaces the file, all under the state's
 * operation lock. The import of agents uses the same load, path and write_options, so both writers
 * agree on location and format.
 */
#include "core/game/launch/launch_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "core/base/async_mutex.h"
#include "core/base/file_read.h"
#include "core/base/json.h"
#include "core/base/json_fields.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/game/launch/java_agents.h"
#include "core/game/launch/server_address.h"
#include "core/state/app_state.h"

namespace fs = std::filesystem;

namespace game::launch {

namespace {

constexpr std::size_t kMaxAddressBytes = 300;
// Counted in characters, while the address and agent arguments are limited in bytes: ten "é" fit a
// signature although they take 20 bytes.
constexpr std::size_t kMaxSignatureChars = 10;
constexpr std::size_t kMaxArgsBytes = 2048;

// The record readers say why a value does not fit (a command argument shows
// it); a stored file that does not fit is "启动选项格式错误" whatever the reason.
const base::Context kContext;

Result<void> read_string(const json::value& value, std::string& out) {
  return base::read(kContext, value, out);
}

Result<void> read_bool(const json::value& value, bool& out) {
  return base::read(kContext, value, out);
}

// Null means "not chosen", which is distinct from false. The value is read into a local first, so
// a failed read leaves the output as it was.
Result<void> read_optional_bool(const json::value& value, std::optional<bool>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  bool flag = false;
  KS_TRY(base::read(kContext, value, flag));
  out = flag;
  return {};
}

// Walks the fields of a record given as an object (other members skipped) or
// as an array in key order (at most one value per field).
template <std::size_t N, class Reader>
Result<void> read_record(const json::value& value, std::string_view record,
                         const std::array<const char*, N>& keys, Reader&& read_field) {
  // Looks up the known keys one by one, so an absent field keeps the default already in the record
  // and an unknown member goes unnoticed.
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i)
      if (const json::value* field = json::member(value, keys[i])) KS_TRY(read_field(i, *field));
    return {};
  }
  // Position decides the field here. A shorter array is accepted and leaves the later fields at
  // their defaults: for an agent, two elements set just name and file.
  if (const json::array* fields = value.if_array()) {
    if (fields->size() > N)
      return fail("invalid length " + std::to_string(fields->size()) +
                  ", expected fewer elements in array");
    for (std::size_t i = 0; i < fields->size(); ++i) KS_TRY(read_field(i, (*fields)[i]));
    return {};
  }
  return fail(kContext.mismatch(value, record));
}

Result<Agent> agent_from_value(const json::value& value) {
  // The position of a key is the case number in the switch below, and the order of the array form
  // too. Reordering one without the other would store values in the wrong fields.
  static constexpr std::array<const char*, 4> kKeys = {"name", "file", "enabled", "args"};
  Agent agent;
  KS_TRY(read_record(value, "struct Agent", kKeys,
                     [&](std::size_t field, const json::value& v) -> Result<void> {
                       switch (field) {
                         case 0:
                           return read_string(v, agent.name);
                         case 1:
                           return read_string(v, agent.file);
                         case 2:
                           return read_bool(v, agent.enabled);
                         default:
                           return read_string(v, agent.args);
                       }
                     }));
  return agent;
}

// Covers the control ranges below 0x20 and from 0x7F to 0x9F. It must decode whole characters: "É"
// is stored as C3 89, and a test on bytes would take its second byte for a control character.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = base::utf8::next(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// The chosen Java as its canonical path.
Result<std::string> checked_java(const std::string& chosen) {
  std::error_code error;
  const fs::path canonical = fs::canonical(chosen, error);
  if (error) return fail(std::string(kJavaGone));
  if (!fs::is_regular_file(canonical, error)) return fail(std::string(kJavaNotAFile));
  return base::utf8::lossy(canonical.string());
}

// Edits the submission while checking it: the address is trimmed, the Java path resolved and agent
// names replaced. The caller has to store this edited object, and must drop it on failure because
// some fields may already have changed.
Result<void> check_submission(Options& submitted, const Options& stored, const fs::path& data_dir) {
  const std::string& collector = submitted.garbage_collector;
  if (collector != "g1" && collector != "zgc" && collector != "auto" && collector != "default")
    return fail(std::string(kCollectorInvalid));

  submitted.server_address = std::string(base::utf8::trim(submitted.server_address));
  // The address has to parse only when joining is on, so an empty or half-typed one can be saved
  // otherwise. The length limit applies either way, to the trimmed text.
  if (submitted.auto_join) KS_TRY(game::launch::endpoint(submitted.server_address));
  if (submitted.server_address.size() > kMaxAddressBytes) return fail(std::string(kAddressTooLong));

  // An empty path means no Java was chosen and is stored as it is.
  if (!submitted.java_path.empty()) {
    KS_TRY_ASSIGN(submitted.java_path, checked_java(submitted.java_path));
  }

  if (base::utf8::length(submitted.signature) > kMaxSignatureChars ||
      has_control_character(submitted.signature))
    return fail(std::string(kSignatureInvalid));

  const std::string& mode = submitted.window_mode;
  if (mode != "default" && mode != "maximized" && mode != "fullscreen")
    return fail(std::string(kWindowModeInvalid));

  // Checked before the loop, which compares each submitted agent with the stored ones.
  if (submitted.agents.size() > kMaxAgents) return fail(std::string(kTooManyAgentsSubmitted));
  for (Agent& agent : submitted.agents) {
    // A submission may reorder, drop, enable or reconfigure agents, but each must match a stored
    // one by file. New entries come in through import_java_agent, which checks the jar first.
    const Agent* imported = nullptr;
    for (const Agent& known : stored.agents)
      if (known.file == agent.file) {
        imported = &known;
        break;
      }
    if (!imported) return fail(std::string(kAgentNotImported));
    // The display name comes from the stored entry, so a different name in the submission has no
    // effect.
    agent.name = imported->name;
    // The explicit length of 3 is needed because the set contains a NUL; built from the literal
    // alone, the view would end before it and NUL would be let through.
    if (agent.args.size() > kMaxArgsBytes ||
        agent.args.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
      return fail(std::string(kAgentArgsInvalid));
    // Called for its check alone and the path is discarded. A match does not prove the name is
    // plain, since the stored file may hold an unsuitable one.
    KS_TRY(agent_path(data_dir, agent.file));
  }
  return {};
}

}  // namespace

Result<Options> options_from_value(const json::value& value) {
  // As with agents, these positions are the case numbers below and the order of the array form.
  static constexpr std::array<const char*, 8> kKeys = {
      "signature", "window_mode",    "auto_language", "agents",
      "auto_join", "server_address", "java_path",     "garbage_collector"};
  Options options;
  KS_TRY(read_record(value, "struct Options", kKeys,
                     [&](std::size_t field, const json::value& v) -> Result<void> {
                       switch (field) {
                         case 0:
                           return read_string(v, options.signature);
                         case 1:
                           return read_string(v, options.window_mode);
                         case 2:
                           return read_optional_bool(v, options.auto_language);
                         case 3: {
                           const json::array* elements = v.if_array();
                           if (!elements)
                             return fail(kContext.mismatch(v, "a sequence of struct Agent"));
                           // The list is replaced as a whole, and one bad element fails the entire
                           // record instead of being skipped.
                           options.agents.clear();
                           for (const json::value& element : *elements) {
                             KS_TRY_ASSIGN(Agent agent, agent_from_value(element));
                             options.agents.push_back(std::move(agent));
                           }
                           return {};
                         }
                         case 4:
                           return read_bool(v, options.auto_join);
                         case 5:
                           return read_string(v, options.server_address);
                         case 6:
                           return read_string(v, options.java_path);
                         default:
                           return read_string(v, options.garbage_collector);
                       }
                     }));
  return options;
}

// Writes all eight fields under the names that options_from_value looks up, so a field added to
// one needs adding to the other. An unset auto_language is written as null, which reads back as
// unset.
json::value options_value(const Options& options) {
  json::array agents;
  agents.reserve(options.agents.size());
  for (const Agent& agent : options.agents)
    agents.push_back(json::object{{"name", agent.name},
                                  {"file", agent.file},
                                  {"enabled", agent.enabled},
                                  {"args", agent.args}});
  json::object value;
  value["signature"] = options.signature;
  value["window_mode"] = options.window_mode;
  value["auto_language"] =
      options.auto_language ? json::value(*options.auto_language) : json::value();
  value["agents"] = std::move(agents);
  value["auto_join"] = options.auto_join;
  value["server_address"] = options.server_address;
  value["java_path"] = options.java_path;
  value["garbage_collector"] = options.garbage_collector;
  return value;
}

void to_json(json::value& out, const Options& options) {
  out = options_value(options);
}

std::string write_options(const Options& options) {
  return json::pretty(options_value(options), 2, false);
}

// "{}" is valid and gives the default options, since absent fields are no error; bad syntax and a
// wrong type both end in the same message.
Result<Options> read_options(std::string_view text) {
  auto value = base::parse(text);
  if (!value) return fail(std::string(kOptionsInvalid));
  auto options = options_from_value(*value);
  if (!options) return fail(std::string(kOptionsInvalid));
  return options;
}

// The instance is looked up before its id becomes part of a file name, so an unknown id fails here
// without any path being built.
Result<fs::path> path(state::AppState& state, std::string_view id) {
  KS_TRY(state.instance(id));
  return base::safe_relative(state.data_dir(), "instance-options/" + std::string(id) + ".json");
}

Result<Options> load(state::AppState& state, std::string_view id) {
  KS_TRY_ASSIGN(fs::path file, path(state, id));
  struct stat info {};
  // An instance whose options were never saved has no file yet and gets the defaults, not an
  // error.
  if (::stat(file.c_str(), &info) != 0) return Options{};

  // No text means the file is over the size limit, which gets its own message; a failed read
  // returns its own error from this line.
  KS_TRY_ASSIGN(std::optional<std::string> text, base::read_file_up_to(file, kMaxOptionsBytes));
  if (!text) return fail(std::string(kOptionsTooLarge));
  return read_options(*text);
}

Result<Options> instance_launch_options(state::AppState& state, std::string_view id) {
  return load(state, id);
}

// The lock is taken before the stored options are loaded and held until the write is done.
// Otherwise an agent imported in between could be missing from the list that the submission is
// checked against, and then be lost in the write.
boost::asio::awaitable<Result<void>> save_launch_options(state::AppState& state, std::string id,
                                                         Options options) {
  auto guard = co_await state.operation_lock().lock();
  // Mutable because check_submission changes the captured options before they are written.
  auto work = [&state, id = std::move(id), options = std::move(options)]() mutable -> Result<void> {
    // A stored file that cannot be read stops the save, so it is left as it is instead of being
    // overwritten.
    KS_TRY_ASSIGN(Options stored, load(state, id));
    KS_TRY(check_submission(options, stored, state.data_dir()));
    KS_TRY_ASSIGN(fs::path file, path(state, id));
    return base::atomic_write(file, write_options(options));
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace game::launch
