/*
 * Builds the complete command for starting the game from a version document, the launch options
 * and the account data. build_command_line leads: it makes the placeholder table, gathers JVM
 * arguments, the logging argument and the collector flags, then adds the main class, the game
 * arguments, auto-join and window size. Only the finished list is checked for leftover
 * placeholders and passed through the path table, after which Java 9 and later get it as an
 * argument file. The first failing step ends the build. The foreign-code checks stand apart from
 * that path and judge the document's own JVM and logging arguments.
 */
#include "core/game/launch/command_line.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/base/file_hash.h"
#include "core/base/java_environment.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/game/install/launch_paths.h"
#include "core/game/java/java_probe.h"
#include "core/game/launch/argument_files.h"
#include "core/game/launch/bridge_token.h"
#include "core/game/launch/java_agents.h"
#include "core/game/launch/server_address.h"
#include "core/state/app.h"

namespace fs = std::filesystem;

namespace game::launch {
namespace {

constexpr std::string_view kBridgePortProperty = "-Dvantlock.bridge.port=";
constexpr std::string_view kIgnoreListProperty = "-DignoreList=";
constexpr std::string_view kFirstThread = "-XstartOnFirstThread";
constexpr std::string_view kGlfwLibrary = "org.lwjgl:lwjgl-glfw:";
constexpr std::string_view kLegacyLwjglLibrary = "org.lwjgl.lwjgl:lwjgl:";
// "-Xrun" is the old spelling of "-agentlib"; "--patch-module" replaces boot
// classes as "-Xbootclasspath/p" did.
constexpr std::string_view kForeignCodePrefixes[] = {
    "-javaagent", "-agentlib", "-agentpath", "-Xrun", "-Xbootclasspath", "--patch-module", "@"};
// Options files bring arguments nobody judged; dynamic loading lets anything
// attach an agent later.
constexpr std::string_view kForeignCodeFlags[] = {"VMOptionsFile", "Flags",
                                                  "EnableDynamicAgentLoading"};

std::string text_of(const fs::path& path) {
  return base::utf8::lossy(path.native());
}

// A missing list counts as no match. The prefixes in use end in a colon, so
// `org.lwjgl:lwjgl-glfw:3.3.3` matches but a library with a longer artifact name does not.
bool has_library(const json::value& document, std::string_view prefix) {
  const json::array* libraries = json::array_member(document, "libraries");
  if (!libraries) return false;
  return std::ranges::any_of(*libraries, [&](const json::value& library) {
    auto name = json::text_member(library, "name");
    return name && name->starts_with(prefix);
  });
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

// Keeps empty pieces, so `a,,b` gives three and an empty text gives one. The pieces point into
// `text`, which must outlive them.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(',', start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// A leading `-` or `@` is refused with the rest, so java cannot take the name for an option or an
// argument file.
bool valid_main_class(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$';
  });
}

// The client's logging entry: the launch uses it only when both texts are there.
struct LoggingEntry {
  std::optional<std::string_view> argument;
  const json::value* file = nullptr;
  std::optional<std::string_view> id;  // of the file
};

LoggingEntry logging_entry(const json::value& document) {
  LoggingEntry entry;
  const json::value* logging = json::member(document, "logging");
  const json::value* client = logging ? json::member(*logging, "client") : nullptr;
  if (!client) return entry;
  entry.argument = json::text_member(*client, "argument");
  entry.file = json::member(*client, "file");
  if (entry.file) entry.id = json::text_member(*entry.file, "id");
  return entry;
}

// Every text of a JVM argument list, whatever the rules of its items say.
void jvm_texts(const json::value& list, const game::versions::Variables& variables,
               std::vector<std::string>& out) {
  const json::array* items = list.if_array();
  if (!items) return;
  for (const json::value& item : *items) {
    // An item is either a bare value or an object whose `value` is one text or several; a single
    // value is wrapped in an array so both take the same route.
    const json::value* value = item.is_object() ? json::member(item, "value") : &item;
    if (!value) continue;
    auto texts = game::versions::arguments(
        value->is_array() ? *value : json::value(json::array{*value}), variables);
    std::ranges::move(texts, std::back_inserter(out));
  }
}

// The logging argument of the version, when its configuration is on disk and verified.
boost::asio::awaitable<Result<std::optional<std::string>>> logging_argument(
    const json::value& document, const fs::path& content_root) {
  using Found = std::optional<std::string>;
  const LoggingEntry entry = logging_entry(document);
  if (!entry.argument || !entry.id) co_return Found();

  KS_CO_TRY_ASSIGN(fs::path path, base::safe_relative(content_root, "assets/log_configs/" +
                                                                        std::string(*entry.id)));
  // A configuration that is not on disk only drops the argument, but one that is there must have a
  // checksum and match it, or the launch fails.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) co_return Found();
  auto sha1 = json::text_member(*entry.file, "sha1");
  if (!sha1) co_return fail(std::string(kLoggingChecksumMissing));
  auto hash_job = [path] { return base::file_hash(path); };  // named: see runtime_files.cpp
  auto hash = co_await base::blocking(std::move(hash_job));
  if (!hash) co_return fail(std::move(hash).error());
  if (*hash != *sha1) co_return fail(std::string(kLoggingChecksumMismatch));

  std::string text(*entry.argument);
  const std::string replacement = text_of(path);
  // The search resumes behind the inserted path, so a folder whose name contains `${path}` cannot
  // make the loop run for ever.
  for (std::size_t at = text.find("${path}"); at != std::string::npos;
       at = text.find("${path}", at + replacement.size()))
    text.replace(at, 7, replacement);
  co_return Found(std::move(text));
}

// The JVM arguments up to the version's own, in their fixed order.
Result<std::vector<std::string>> jvm_arguments(const CommandLineInputs& in,
                                               const game::versions::Variables& variables,
                                               const std::string& class_path) {
  std::vector<std::string> args = {"-Xmx" + std::to_string(in.memory_mb) + "M",
                                   "-Xms256M",
                                   "-Dfile.encoding=UTF-8",
                                   "-Dsun.stdout.encoding=UTF-8",
                                   "-Dsun.stderr.encoding=UTF-8",
                                   "-Dstdout.encoding=UTF-8",
                                   "-Dstderr.encoding=UTF-8"};
  KS_TRY_ASSIGN(auto agents, game::launch::args(in.options.agents, in.data_dir));
  args.insert(args.end(), agents.begin(), agents.end());
  // An agent argument that already sets the port wins; port 0 is added only when none does, so the
  // property is present in either case.
  if (std::ranges::none_of(args,
                           [](const std::string& a) { return a.starts_with(kBridgePortProperty); }))
    args.push_back(std::string(kBridgePortProperty) + "0");
  const json::value& document = *in.version_document;
  if (in.options.window_mode == "maximized" && has_library(document, kGlfwLibrary)) {
    KS_TRY_ASSIGN(std::string agent, game::launch::maximize_agent(in.data_dir));
    args.push_back(std::move(agent));
  }
  args.insert(args.end(), in.skin_arguments.begin(), in.skin_arguments.end());
  args.insert(args.end(), in.account_arguments.begin(), in.account_arguments.end());

  const json::value* arguments = json::member(document, "arguments");
  const json::value* jvm = arguments ? json::member(*arguments, "jvm") : nullptr;
  // The version's own list replaces the fallback entirely, so it must bring the class path and
  // natives folder itself, through the placeholders.
  if (jvm && jvm->is_array()) {
    for (auto& arg : game::versions::arguments(*jvm, variables, in.system))
      args.push_back(std::move(arg));
  } else {
    args.push_back("-Djava.library.path=" + text_of(in.natives_folder));
    args.push_back("-cp");
    args.push_back(class_path);
  }
  for (auto& arg : args)
    if (arg.starts_with(kIgnoreListProperty)) arg = adjusted_ignore_list(arg, in.core_jar_id);

  if (!in.system.jvm_first_thread) {
    // Other JVMs refuse to start with the flag, wherever it came from.
    std::erase(args, std::string(kFirstThread));
  } else if (has_library(document, kGlfwLibrary)) {
    // GLFW on macOS must run on the process's first thread, so the flag is added when the version
    // does not bring it.
    if (!contains(args, kFirstThread)) args.emplace_back(kFirstThread);
  } else if (has_library(document, kLegacyLwjglLibrary)) {
    std::erase(args, std::string(kFirstThread));
  }
  return args;
}

Result<std::vector<std::string>> game_arguments(const json::value& document,
                                                const game::versions::Variables& variables,
                                                const platform::PlatformIdentity& system) {
  const json::value* arguments = json::member(document, "arguments");
  const json::value* game = arguments ? json::member(*arguments, "game") : nullptr;
  if (game && game->is_array()) return game::versions::arguments(*game, variables, system);
  auto legacy = json::text_member(document, "minecraftArguments");
  if (!legacy) return fail(std::string(kGameArgumentsMissing));
  // Splitting comes before expansion, so a value with spaces stays one argument: `--gameDir
  // ${game_directory}` is two pieces even when the folder is `/games/My Games`.
  KS_TRY_ASSIGN(auto pieces, game::launch::legacy_arguments(*legacy));
  for (auto& piece : pieces) piece = game::versions::expand(piece, variables);
  return pieces;
}

Result<void> add_auto_join(const CommandLineInputs& in, std::vector<std::string>& args) {
  if (!in.options.auto_join) return {};
  KS_TRY_ASSIGN(game::launch::Endpoint endpoint, game::launch::endpoint(in.options.server_address));
  const json::value* arguments = json::member(*in.version_document, "arguments");
  const json::value* game = arguments ? json::member(*arguments, "game") : nullptr;
  // The version's list came through the bounded reader, so writing it out is bounded too.
  const std::string game_text = game ? json::compact(*game) : "null";
  const std::string port = std::to_string(endpoint.port);
  if (game_text.find("--quickPlayMultiplayer") != std::string::npos) {
    args.emplace_back("--quickPlayMultiplayer");
    // The single-value form needs brackets round an IPv6 host to set off the port: `::1` and 25565
    // become `[::1]:25565`. The older pair of options passes host and port apart and gets none.
    args.push_back(endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]:" + port
                                                                : endpoint.host + ":" + port);
  } else {
    args.insert(args.end(), {"--server", endpoint.host, "--port", port});
  }
  return {};
}

void add_window(const state::App& app, const game::launch::Options& options,
                std::vector<std::string>& args) {
  if (options.window_mode == "fullscreen") {
    if (!contains(args, "--fullscreen")) args.emplace_back("--fullscreen");
  } else if (options.window_mode == "maximized") {
    std::uint32_t width = kDefaultWindowWidth, height = kDefaultWindowHeight;
    if (auto monitor = app.main_window_monitor_size()) {
      width = monitor->width;
      // Guards the unsigned subtraction: 1080 gives 1016, while 64 or less gives 0 instead of
      // wrapping to a huge number.
      height = monitor->height > 64 ? monitor->height - 64 : 0;
    }
    args.insert(args.end(), {"--width", std::to_string(width), "--height", std::to_string(height)});
  }
}

}  // namespace

Result<game::versions::Variables> placeholder_table(const CommandLineInputs& in) {
  std::string class_path;
  for (const fs::path& entry : in.class_path) {
    std::string text = text_of(entry);
    // Entries are joined with `:`, so one containing that character would be read by java as two
    // paths; the table fails instead.
    if (text.find(':') != std::string::npos) return fail(std::string(kClassPathSeparatorInPath));
    if (!class_path.empty()) class_path.push_back(':');
    class_path += text;
  }
  // build_command_line reads `classpath` back with at(), which throws if the key is gone, so the
  // name has to stay in step with that call.
  return game::versions::Variables{
      {"auth_player_name", in.player_name},
      {"auth_uuid", in.uuid},
      {"auth_access_token", in.access_token},
      {"auth_session", in.access_token},
      {"user_type", in.user_type},
      {"version_name", in.version_name},
      {"version_type",
       in.options.signature.empty() ? std::string("release") : in.options.signature},
      {"game_directory", in.instance.game_dir},
      {"assets_root", text_of(in.assets_folder)},
      {"game_assets", text_of(in.assets_folder / "virtual/legacy")},
      {"assets_index_name", in.asset_index_name},
      {"natives_directory", text_of(in.natives_folder)},
      {"launcher_name", std::string(kLauncherName)},
      {"launcher_version", std::string(kLauncherVersion)},
      {"classpath", class_path},
      {"classpath_separator", ":"},
      {"library_directory", text_of(in.content_root / "libraries")},
      {"user_properties", "{}"},
      {"clientid", in.microsoft_client_id},
      {"auth_xuid", "0"},
  };
}

// Makes sure the property names classpath.jar and the core jar: `-DignoreList=a,b` with id `1.20`
// becomes `-DignoreList=a,b,classpath.jar,1.20.jar`. Entries already there keep their order.
std::string adjusted_ignore_list(std::string_view argument, std::string_view core_jar_id) {
  std::string out(argument);
  // These views point into `out` and must not be read once text is appended to it.
  auto whole = split_commas(out);
  if (std::ranges::find(whole, std::string_view("classpath.jar")) == whole.end())
    out += ",classpath.jar";
  // The property name is cut off so that a core jar in first place is recognised too:
  // `-DignoreList=1.20.jar` gets no second `1.20.jar`.
  std::string_view names = out;
  while (names.starts_with(kIgnoreListProperty)) names.remove_prefix(kIgnoreListProperty.size());
  const std::string jar = std::string(core_jar_id) + ".jar";
  auto pieces = split_commas(names);
  if (std::ranges::find(pieces, std::string_view(jar)) == pieces.end()) out += "," + jar;
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> game_environment_changes() {
  // LC_ALL outranks LANG and LC_CTYPE, so the two values here could not take effect beside an
  // inherited one; it is listed without a value, like the names in kRemovedVariables.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
      {"LC_CTYPE", "UTF-8"},
      {"LANG", "en_US.UTF-8"},
      {"LC_ALL", std::nullopt},
      {"LD_LIBRARY_PATH", std::nullopt}};
  for (std::string_view name : base::kRemovedVariables)
    changes.emplace_back(std::string(name), std::nullopt);
  return changes;
}

// The listed prefixes match with any ending, but a `-XX:` flag is compared by its bare name:
// `-XX:+EnableDynamicAgentLoading` and `-XX:Flags=x` are cut to `EnableDynamicAgentLoading` and
// `Flags`, so a longer name that merely begins like one of them does not match.
bool loads_foreign_code(std::string_view argument) {
  for (std::string_view prefix : kForeignCodePrefixes)
    if (argument.starts_with(prefix)) return true;
  if (!argument.starts_with("-XX:")) return false;
  std::string_view flag = argument.substr(4);
  if (flag.starts_with('+') || flag.starts_with('-')) flag.remove_prefix(1);
  flag = flag.substr(0, flag.find('='));
  return std::ranges::find(kForeignCodeFlags, flag) != std::end(kForeignCodeFlags);
}

std::optional<std::string> foreign_code_argument(const json::value& document,
                                                 const game::versions::Variables& variables) {
  // Placeholders are expanded before the texts are judged, so a prefix that only appears after
  // expansion is found as well. The first hit is returned in that expanded form.
  std::vector<std::string> texts;
  if (const json::value* arguments = json::member(document, "arguments"))
    if (const json::value* jvm = json::member(*arguments, "jvm")) jvm_texts(*jvm, variables, texts);
  for (std::string& text : texts)
    if (loads_foreign_code(text)) return std::move(text);
  // Whether its file is on disk decides only later whether a launch passes it.
  const LoggingEntry logging = logging_entry(document);
  if (logging.argument && logging.id && *logging.argument != kLoggingArgumentForm)
    return std::string(*logging.argument);
  return std::nullopt;
}

// `in` is taken by value so that it lives in the coroutine across its awaits; `app` is only
// referenced and must outlive them. version_document is dereferenced throughout and must not be
// null.
boost::asio::awaitable<Result<GameCommandLine>> build_command_line(const state::App& app,
                                                                   CommandLineInputs in) {
  // The game folder is one of the roots the path table resolves, so it is
  // made before the table rather than after it.
  std::error_code error;
  fs::create_directories(in.instance.game_dir, error);
  if (error) co_return fail(base::fs_error_text(error));

  const fs::path java = in.java;
  // The home is two levels up: `/opt/jdk/bin/java` gives `/opt/jdk`. A bare `java` has no such
  // folder, and data_dir takes its place.
  fs::path java_home = java.parent_path().parent_path();
  if (java.parent_path().empty() || java_home.empty()) java_home = in.data_dir;
  // Uses the folder of the last class path entry, so the order of that list matters here; an empty
  // list falls back to content_root.
  fs::path core_jar_folder =
      in.class_path.empty() ? in.content_root : in.class_path.back().parent_path();
  KS_CO_TRY_ASSIGN(auto paths, game::install::LaunchPaths::create({in.data_dir, in.content_root,
                                                                   fs::path(in.instance.game_dir),
                                                                   java_home, core_jar_folder}));
  KS_CO_TRY_ASSIGN(game::versions::Variables variables, placeholder_table(in));

  const std::uint64_t major = co_await game::java::major(in.java);
  game::launch::Decision collector = co_await game::launch::resolve(
      in.options.garbage_collector, java, static_cast<std::uint32_t>(major), in.data_dir);

  KS_CO_TRY_ASSIGN(auto args, jvm_arguments(in, variables, variables.at("classpath")));
  KS_CO_TRY_ASSIGN(auto logging, co_await logging_argument(*in.version_document, in.content_root));
  if (logging) args.push_back(std::move(*logging));
  // Stripping has to come before the chosen flags are added, or it could remove them too. It
  // covers the logging argument as well and runs before the game arguments are added, so those are
  // untouched.
  if (collector.strip)
    std::erase_if(args, [](const std::string& a) { return game::launch::gc_argument(a); });
  args.insert(args.end(), collector.flags.begin(), collector.flags.end());

  auto main_class = json::text_member(*in.version_document, "mainClass");
  if (!main_class) co_return fail(std::string(kMainClassMissing));
  if (!valid_main_class(*main_class)) co_return fail(std::string(kMainClassInvalid));
  // java reads what follows the main class as the program's arguments, so no JVM option may be
  // added below this point.
  args.emplace_back(*main_class);

  KS_CO_TRY_ASSIGN(auto game, game_arguments(*in.version_document, variables, in.system));
  args.insert(args.end(), game.begin(), game.end());
  KS_CO_TRY(add_auto_join(in, args));
  add_window(app, in.options, args);
  // Looks at the finished list, so a placeholder the table does not know fails the launch wherever
  // it came from. A value that itself contains `${`, such as a folder name, fails too.
  if (std::ranges::any_of(args,
                          [](const std::string& a) { return a.find("${") != std::string::npos; }))
    co_return fail(std::string(kUnsupportedPlaceholder));

  for (auto& arg : args) arg = paths.argument(arg);

  GameCommandLine line;
  line.collector = std::move(collector);
  // Java 9 and later read `@file`, so the whole list moves into the file and one argument remains;
  // older versions receive the list directly.
  if (major >= 9) {
    KS_CO_TRY_ASSIGN(fs::path file, base::safe_relative(
                                        in.data_dir, "runtime/" + in.instance.id + "/launch.args"));
    KS_CO_TRY(base::atomic_write(file, game::launch::argument_file(args)));
    // The list can hold the access token, so the file's mode is set to owner only, and the launch
    // fails if that cannot be done.
    if (::chmod(file.c_str(), 0600) != 0) co_return fail(base::last_os_error());
    args = {"@" + paths.argument(text_of(file))};
    line.argument_file = file;
  }
  line.command.program = paths.argument(in.java);
  line.command.arguments = std::move(args);
  line.command.environment_changes = game_environment_changes();
  // The token travels in the environment and not in the argument list; an empty one adds no
  // variable.
  if (!in.bridge_token.empty())
    line.command.environment_changes.emplace_back(std::string(kBridgeTokenVariable),
                                                  in.bridge_token);
  line.command.working_dir = paths.argument(in.instance.game_dir);
  co_return line;
}

}  // namespace game::launch
