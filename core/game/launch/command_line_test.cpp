#include "core/game/launch/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/json.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "platform/platform_identity.h"
#include "tests/support/java_stand_ins.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace game::launch {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

using test_support::RecordingApp;

namespace {

// A missing value gives list.size(), so a caller that indexes from the result has to compare it
// with the size first.
std::size_t index_of(const std::vector<std::string>& list, std::string_view value) {
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), value) - list.begin());
}

bool has(const std::vector<std::string>& list, std::string_view value) {
  return index_of(list, value) < list.size();
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The class path is on disk by the time the command line is built.
    write_file(data / "cache/libraries/a.jar", "a");
    write_file(data / "cache/versions/1.20.1/1.20.1.jar", "client");
    java8 = test_support::fake_java(dir / "jdk8/bin/java", 8);
    java17 = test_support::fake_java(dir / "jdk17/bin/java", 17);
    inputs.data_dir = data;
    inputs.content_root = data / "cache";
    inputs.instance.id = "inst";
    inputs.instance.version = "1.20.1";
    inputs.instance.game_dir = (dir / "game").string();
    // The collector policy answers "default" without flags and without a trial run of Java.
    inputs.options.garbage_collector = "default";
    inputs.core_jar_id = "1.20.1";
    inputs.class_path = {data / "cache/libraries/a.jar", data / "cache/versions/1.20.1/1.20.1.jar"};
    inputs.assets_folder = data / "cache/assets";
    inputs.asset_index_name = "5";
    inputs.natives_folder = data / "runtime/inst/natives";
    // With Java 8 the arguments stay visible in the command; Java 17 would leave a single "@"
    // argument there and most checks below would find nothing.
    inputs.java = java8;
    inputs.memory_mb = 2048;
    inputs.player_name = "Steve";
    inputs.uuid = "0123456789abcdef0123456789abcdef";
    inputs.access_token = "0";
    inputs.user_type = "legacy";
    inputs.version_name = "1.20.1";
    document = {
        {"mainClass", "net.minecraft.client.main.Main"},
        {"minecraftArguments",
         "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory}"}};
  }
  // The pointer is set at each build because the inputs may have been replaced by a copy taken
  // before the first build, where it is still null. The builder gets a copy of the inputs, so they
  // can be used again.
  Result<game::launch::GameCommandLine> build() {
    inputs.version_document = &document;
    return test_support::run_task(game::launch::build_command_line(app, inputs));
  }
  std::vector<std::string> arguments() {
    auto line = build();
    EXPECT_TRUE(line) << line.error();
    return line ? line->command.arguments : std::vector<std::string>{};
  }

  test_support::TempDir dir;
  fs::path data = dir / "data";
  std::string java8, java17;
  game::launch::CommandLineInputs inputs;
  json::value document;
  json::object& doc() { return document.as_object(); }
  RecordingApp app;
};

TEST_F(CommandLineTest, OldVersionsGetTheLibraryPathAndClassPathAfterTheAccountArguments) {
  inputs.account_arguments = {"-Daccount=1"};
  auto args = arguments();
  ASSERT_FALSE(args.empty());
  const std::vector<std::string> fixed = {"-Xmx2048M",
                                          "-Xms256M",
                                          "-Dfile.encoding=UTF-8",
                                          "-Dsun.stdout.encoding=UTF-8",
                                          "-Dsun.stderr.encoding=UTF-8",
                                          "-Dstdout.encoding=UTF-8",
                                          "-Dstderr.encoding=UTF-8"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7), fixed);
  const std::size_t account = index_of(args, "-Daccount=1");
  // Three arguments are read behind the account argument below; the check also fails when that
  // argument is missing, since its index is then the list's size.
  ASSERT_LT(account + 3, args.size());
  EXPECT_EQ(args[7], "-Dvantlock.bridge.port=0");
  EXPECT_TRUE(args[account + 1].starts_with("-Djava.library.path="));
  EXPECT_TRUE(args[account + 1].ends_with("runtime/inst/natives"));
  EXPECT_EQ(args[account + 2], "-cp");
  // Expected paths go through canonical() because the builder writes canonical paths, and the
  // temporary folder may itself be reached through a link.
  EXPECT_EQ(args[account + 3],
            (fs::canonical(data) / "cache/libraries/a.jar").string() + ":" +
                (fs::canonical(data) / "cache/versions/1.20.1/1.20.1.jar").string());
  const std::size_t main = index_of(args, "net.minecraft.client.main.Main");
  ASSERT_LT(main + 6, args.size());
  EXPECT_EQ(std::vector<std::string>(args.begin() + main + 1, args.begin() + main + 5),
            (std::vector<std::string>{"--username", "Steve", "--version", "1.20.1"}));
  EXPECT_TRUE(fs::is_directory(dir / "game"));  // created before the start

  // A version with its own JVM arguments gets none of the three.
  doc()["arguments"] = {{"jvm", {"-Dmine=${natives_directory}"}}, {"game", {"--demo"}}};
  args = arguments();
  EXPECT_FALSE(has(args, "-cp"));
  EXPECT_TRUE(std::none_of(args.begin(), args.end(),
                           [](auto& a) { return a.starts_with("-Djava.library.path"); }));
  // The old minecraftArguments string is still in the document, so this also shows that the newer
  // game list is the one that ends the command.
  EXPECT_EQ(args.back(), "--demo");
}

TEST_F(CommandLineTest, IgnoreListsGainTheLaunchersJarsOnce) {
  const std::string once = game::launch::adjusted_ignore_list("-DignoreList=a.jar,b.jar", "1.20.1");
  EXPECT_EQ(once, "-DignoreList=a.jar,b.jar,classpath.jar,1.20.1.jar");
  EXPECT_EQ(game::launch::adjusted_ignore_list(once, "1.20.1"), once);
  // The two names are looked for separately: 1.20.1.jar is already present behind the doubled
  // prefix, so classpath.jar alone is added.
  EXPECT_EQ(game::launch::adjusted_ignore_list("-DignoreList=-DignoreList=1.20.1.jar", "1.20.1"),
            "-DignoreList=-DignoreList=1.20.1.jar,classpath.jar");
}

TEST_F(CommandLineTest, TheFirstThreadFlagFollowsTheWindowLibraryOnMacOs) {
  inputs.system = platform::macos_identity("x86_64", "23.4.0\n");
  doc()["arguments"] = {{"jvm", json::array()}, {"game", json::array()}};
  doc()["libraries"] = json::array{{{"name", "org.lwjgl:lwjgl-glfw:3.3.1"}}};
  // The version's JVM list is empty, so the flag counted here comes from the window library alone.
  auto args = arguments();
  EXPECT_EQ(std::count(args.begin(), args.end(), "-XstartOnFirstThread"), 1);

  // With the older library even a flag the version lists itself is dropped, both times; -Dx=1
  // between them must survive.
  doc()["arguments"].as_object()["jvm"] = {"-XstartOnFirstThread", "-Dx=1", "-XstartOnFirstThread"};
  doc()["libraries"] = json::array{{{"name", "org.lwjgl.lwjgl:lwjgl:2.9.4"}}};
  args = arguments();
  EXPECT_FALSE(has(args, "-XstartOnFirstThread"));
  EXPECT_TRUE(has(args, "-Dx=1"));
}

TEST_F(CommandLineTest, OtherSystemsNeverPassTheFirstThreadFlag) {
  inputs.system = platform::linux_identity("x86_64", "6.1.0\n");
  // The flag comes in two ways, behind a rule for osx and as a plain string without a rule;
  // neither may reach a Linux game. -Dlinux=1 shows that rules for the given system still apply.
  doc()["arguments"] = {
      {"jvm",
       {{{"rules", {{{"action", "allow"}, {"os", {{"name", "osx"}}}}}},
         {"value", {"-XstartOnFirstThread"}}},
        {{"rules", {{{"action", "allow"}, {"os", {{"name", "linux"}}}}}}, {"value", "-Dlinux=1"}},
        "-XstartOnFirstThread"}},
      {"game", json::array()}};
  for (const char* library :
       {"org.lwjgl:lwjgl-glfw:3.3.1", "org.lwjgl.lwjgl:lwjgl:2.9.4", "x:y:1"}) {
    doc()["libraries"] = json::array{{{"name", library}}};
    auto args = arguments();
    EXPECT_FALSE(has(args, "-XstartOnFirstThread")) << library;
    EXPECT_TRUE(has(args, "-Dlinux=1")) << library;
  }
}

TEST_F(CommandLineTest, TheLoggingConfigurationIsVerifiedOrSkipped) {
  doc()["logging"] = {
      {"client",
       {{"argument", "-Dlog4j.configurationFile=${path}"},
        {"file",
         {{"id", "client-1.12.xml"}, {"sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}}}}}};
  auto args = arguments();  // not on disk: no argument
  EXPECT_TRUE(
      std::none_of(args.begin(), args.end(), [](auto& a) { return a.starts_with("-Dlog4j"); }));

  // Once the file is there and matches its checksum, its canonical path takes the place of
  // ${path}.
  write_file(data / "cache/assets/log_configs/client-1.12.xml", "");
  args = arguments();
  EXPECT_TRUE(
      has(args, "-Dlog4j.configurationFile=" +
                    (fs::canonical(data) / "cache/assets/log_configs/client-1.12.xml").string()));

  // A file that is present but altered stops the build, unlike an absent one, which just costs the
  // argument.
  write_file(data / "cache/assets/log_configs/client-1.12.xml", "changed");
  EXPECT_EQ(build().error(), game::launch::kLoggingChecksumMismatch);
  document.at("logging").at("client").at("file").as_object().erase("sha1");
  EXPECT_EQ(build().error(), game::launch::kLoggingChecksumMissing);
}

TEST_F(CommandLineTest, AutoJoinAndWindowSizeArguments) {
  inputs.options.auto_join = true;
  struct Case {
    std::string address;
    bool quick_play;
    std::vector<std::string> tail;
  };
  // A host without a port gets 25565, and a bracketed IPv6 address keeps its brackets. The third
  // version offers no quick play, so its address is split into --server and --port.
  const std::vector<Case> cases = {
      {"mc.example.test", true, {"--quickPlayMultiplayer", "mc.example.test:25565"}},
      {"[2001:db8::1]:25570", true, {"--quickPlayMultiplayer", "[2001:db8::1]:25570"}},
      {"mc.example.test:25570", false, {"--server", "mc.example.test", "--port", "25570"}},
  };
  for (const auto& c : cases) {
    inputs.options.server_address = c.address;
    // Quick play sits behind a feature rule, as in the versions that offer it.
    const json::value quick_play = {
        {"rules", {{{"action", "allow"}, {"features", {{"is_quick_play_multiplayer", true}}}}}},
        {"value", {"--quickPlayMultiplayer", "${quickPlayMultiplayer}"}}};
    doc()["arguments"] = {{"game", c.quick_play ? json::array{quick_play} : json::array()}};
    auto args = arguments();
    ASSERT_GE(args.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(args.end() - static_cast<long>(c.tail.size()), args.end()),
              c.tail)
        << c.address;
  }

  inputs.options.auto_join = false;
  inputs.options.window_mode = "maximized";
  doc()["arguments"] = {{"game", json::array()}};
  auto args = arguments();
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--width", "1280", "--height", "736"}));
  // The width passes through as 2560, while a monitor only 40 high gives a height of 0 and not a
  // huge wrapped number.
  app.monitor = state::App::MonitorSize{2560, 40};
  args = arguments();
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--width", "2560", "--height", "0"}));
  inputs.options.window_mode = "fullscreen";
  doc()["arguments"].as_object()["game"] = json::array{"--fullscreen"};
  args = arguments();
  EXPECT_EQ(std::count(args.begin(), args.end(), "--fullscreen"), 1);
}

TEST_F(CommandLineTest, RefusesWhatTheGameCouldNotStartWith) {
  struct Case {
    std::function<void(json::object&, game::launch::CommandLineInputs&)> change;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {[](json::object& d, auto&) { d["minecraftArguments"] = "--x ${unknown_thing}"; },
       game::launch::kUnsupportedPlaceholder},
      {[](json::object& d, auto&) { d.erase("mainClass"); }, game::launch::kMainClassMissing},
      {[](json::object& d, auto&) { d["mainClass"] = "net.Main; rm -rf"; },
       game::launch::kMainClassInvalid},
      {[](json::object& d, auto&) { d.erase("minecraftArguments"); },
       game::launch::kGameArgumentsMissing},
      {[](json::object&, auto& in) {
         // A colon separates class path entries, so this one path would reach Java as two, /odd
         // and path/x.jar.
         in.class_path.insert(in.class_path.begin(), "/odd:path/x.jar");
       },
       game::launch::kClassPathSeparatorInPath},
  };
  const json::value original = document;
  const auto original_inputs = inputs;
  for (const auto& c : cases) {
    // Each case starts from the untouched document and inputs; otherwise the first change would
    // decide the result of the later ones too.
    document = original;
    inputs = original_inputs;
    c.change(doc(), inputs);
    auto line = build();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), c.error);
  }
}

TEST_F(CommandLineTest, ModernJavaReadsItsArgumentsFromAPrivateFile) {
  auto line = build();
  ASSERT_TRUE(line) << line.error();
  EXPECT_FALSE(line->argument_file);
  // Java reads "@" files since version 9, so Java 8 gets the full list.
  EXPECT_GT(line->command.arguments.size(), 5u);

  inputs.java = java17;
  inputs.access_token = "secret-token";
  line = build();
  ASSERT_TRUE(line) << line.error();
  ASSERT_TRUE(line->argument_file);
  const fs::path file = *line->argument_file;
  EXPECT_EQ(file, fs::canonical(data) / "runtime/inst/launch.args");
  ASSERT_EQ(line->command.arguments.size(), 1u);
  EXPECT_EQ(line->command.arguments[0], "@" + file.string());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask leaves just the permission bits; 0600 keeps other users from reading arguments that
  // can include the access token.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_NE(read_file(file).find("\"-Xmx2048M\"\n"), std::string::npos);
  EXPECT_EQ(line->command.program, (fs::canonical(dir.path()) / "jdk17/bin/java").string());
  EXPECT_EQ(line->command.working_dir, fs::canonical(dir / "game"));

  // An instance id that would leave its folder gets no argument file.
  inputs.instance.id = "../escape";
  EXPECT_FALSE(build());
  // Seen from data/runtime the id ../escape leads to data/escape, so that is where a stray folder
  // would turn up.
  EXPECT_FALSE(fs::exists(data / "escape"));
}

TEST_F(CommandLineTest, TheBridgeSecretGoesIntoTheEnvironmentOnly) {
  const std::string token(64, 'b');
  inputs.bridge_token = token;
  // The braced list holds copies, so assigning inputs.java in the loop does not disturb the values
  // still to come.
  for (const auto& java : {inputs.java, java17}) {
    inputs.java = java;
    auto line = build();
    ASSERT_TRUE(line) << line.error();
    std::map<std::string, std::optional<std::string>> by_name(
        line->command.environment_changes.begin(), line->command.environment_changes.end());
    EXPECT_EQ(by_name["VANTLOCK_BRIDGE_TOKEN"], token);
    for (const auto& argument : line->command.arguments)
      EXPECT_EQ(argument.find(token), std::string::npos) << argument;
    // With Java 17 the command holds just the file's name, so the token is also searched for in
    // the file.
    if (line->argument_file)
      EXPECT_EQ(read_file(*line->argument_file).find(token), std::string::npos);
  }
}

TEST_F(CommandLineTest, TheGameGetsAUtf8EnvironmentWithoutInheritedJavaSettings) {
  auto changes = game::launch::game_environment_changes();
  std::map<std::string, std::optional<std::string>> by_name(changes.begin(), changes.end());
  EXPECT_EQ(by_name["LC_CTYPE"], "UTF-8");
  EXPECT_EQ(by_name["LANG"], "en_US.UTF-8");
  // LC_ALL would override both LC_CTYPE and LANG, so setting those two has an effect only when it
  // is removed.
  for (const char* removed :
       {"LC_ALL", "DYLD_LIBRARY_PATH", "DYLD_FALLBACK_LIBRARY_PATH", "LD_LIBRARY_PATH",
        "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS", "CLASSPATH"}) {
    // Indexing a map adds a missing key with an empty value, which looks the same as a removal;
    // this check keeps the two apart.
    ASSERT_TRUE(by_name.contains(removed)) << removed;
    EXPECT_FALSE(by_name[removed]) << removed;
  }
}

}  // namespace

}  // namespace game::launch
