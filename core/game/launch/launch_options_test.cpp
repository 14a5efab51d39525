/*
 * Tests launch options from their text form to the command line they turn into: parsing, saving
 * with its checks, importing agent jars, and the built-in window agent. The format test works on
 * strings alone, while the fixture tests share one AppState over a temporary data folder with a
 * single vanilla instance, plus a second folder for inputs. Saves and imports are coroutines that
 * the fixture runs to completion, so a test can call one and then look at the options file or the
 * agents folder on disk. Steps within a test build on each other: later counts include files that
 * earlier steps left. The JDK's jar, javac and java must be on the PATH.
 */
#include "core/game/launch/launch_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/game/launch/java_agents.h"
#include "core/game/launch/server_address.h"
#include "core/state/app_state.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace game::launch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using test_support::run_task;

namespace {

// Goes through the system shell, so callers put paths in single quotes. A result of 0 means that
// the command ran and itself exited with 0.
int shell(const std::string& command) {
  return std::system(command.c_str());
}

// A new fixture is built for each test, so files and records do not carry over. Members are
// destroyed in reverse order: the fixture lets go of `state` before either folder object.
class LaunchOptionsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may use `state` without
  // checking it.
  void SetUp() override {
    auto created = state::AppState::create(data.path());
    ASSERT_TRUE(created) << created.error();
    state = *created;
    // Saving and loading refuse an id that has no record, so the instance is added first. Its game
    // folder is just a path; no test here creates it.
    auto added = state->update_db_blocking([](state::Database& db) {
      state::Instance instance;
      instance.id = kId;
      instance.name = "Test";
      instance.version = "1.20.1";
      instance.loader = "vanilla";
      instance.game_dir = "/games/test";
      db.instances.push_back(instance);
    });
    ASSERT_TRUE(added) << added.error();
  }
  // Spelled out instead of calling path(), so a change of the file's location makes these tests
  // fail.
  fs::path options_file() const { return data / "instance-options" / (std::string(kId) + ".json"); }
  Result<void> save(Options options) {
    return run_task(game::launch::save_launch_options(*state, kId, std::move(options)));
  }
  // On success the result is the instance's complete options with the new agent in the list, not
  // the agent alone.
  Result<Options> import(const fs::path& source) {
    return run_task(game::launch::import_java_agent(*state, kId, source.string()));
  }
  // A jar holding one class and the given manifest text, built with the JDK's jar tool.
  fs::path make_jar(const std::string& name, const std::string& manifest) {
    const fs::path folder = work / ("jar-" + name);
    // The manifests name a.Agent, yet no such class is in the jar. Imports still succeed, so they
    // judge the manifest and do not load the class.
    write_file(folder / "content/a/Agent.txt", "not really a class");
    write_file(folder / "manifest.txt", manifest);
    const fs::path jar = work / name;
    // The letters f and m set the order of the arguments: jar first, manifest second. EXPECT is
    // used because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(shell("jar cfm '" + jar.string() + "' '" + (folder / "manifest.txt").string() +
                    "' -C '" + (folder / "content").string() + "' ."),
              0);
    return jar;
  }
  // The iterator throws when the agents folder does not exist, so call this after a first import.
  // The order of the names is unspecified.
  std::vector<std::string> stored_agents() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data / "agents"))
      names.push_back(entry.path().filename());
    return names;
  }

  static constexpr const char* kId = "inst-1";
  TempDir data, work;
  std::shared_ptr<state::AppState> state;
};

}  // namespace

// The reader forgives absent and unknown keys, but not wrong types, repeated keys or text after
// the value.
TEST(LaunchOptionsFormat, ReadsWithTheToleranceRules) {
  Options defaults;
  EXPECT_EQ(game::launch::read_options("{}"), defaults);
  auto partial = game::launch::read_options(R"({"window_mode": "maximized", "mine": [1, 2]})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->window_mode, "maximized");
  EXPECT_EQ(partial->signature, "Kestrove");
  auto agent_only_file = game::launch::read_options(R"({"agents": [{"file": "a.jar"}]})");
  ASSERT_TRUE(agent_only_file);
  EXPECT_EQ(agent_only_file->agents, (std::vector<Agent>{{"", "a.jar", false, ""}}));
  // In the array form the position stands for the key. These four values fill signature,
  // window_mode, auto_language and agents; the other four fields keep their defaults. The agent
  // inside is written the same way: name, file, enabled, args.
  auto as_array =
      game::launch::read_options(R"(["Sig", "fullscreen", true, [["n", "f.jar", true, "x=1"]]])");
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->signature, "Sig");
  EXPECT_EQ(as_array->auto_language, true);
  EXPECT_EQ(as_array->agents, (std::vector<Agent>{{"n", "f.jar", true, "x=1"}}));
  EXPECT_EQ(as_array->garbage_collector, "auto");

  // Covers repeated keys at both levels, wrong types, null for a string, a second value after the
  // first, nine values where eight fit, and a bare string. The distinct reasons all end in the
  // same sentence.
  for (const char* broken : {R"({"signature": "a", "signature": "b"})", R"({"auto_join": "yes"})",
                             R"({"signature": null})", R"({"agents": {}})", R"({} {})",
                             R"({"agents": [5]})", R"([1, 2, 3, 4, 5, 6, 7, 8, 9])", R"("text")",
                             R"({"agents": [{"file": "a", "file": "b"}]})"})
    EXPECT_EQ(game::launch::read_options(broken).error(), game::launch::kOptionsInvalid) << broken;

  // An explicit false must survive the round trip as false and not turn into an unset value, which
  // the optional keeps apart.
  Options full;
  full.auto_language = false;
  full.agents = {{"n", "f.jar", true, "a"}};
  const std::string text = game::launch::write_options(full);
  // 29 characters are brace and newline (2), indent (2), quoted key (11), colon and space (2),
  // quoted value (10), comma and newline (2).
  EXPECT_EQ(text.substr(0, 29), "{\n  \"signature\": \"Kestrove\",\n");
  EXPECT_LT(text.find("\"window_mode\""), text.find("\"auto_language\""));
  EXPECT_LT(text.find("\"java_path\""), text.find("\"garbage_collector\""));
  EXPECT_EQ(game::launch::read_options(text), full);
}

TEST_F(LaunchOptionsTest, LoadsDefaultsLimitsAndUnknownInstances) {
  EXPECT_EQ(game::launch::instance_launch_options(*state, kId), Options{});
  EXPECT_FALSE(fs::exists(options_file())) << "reading creates nothing";
  EXPECT_EQ(game::launch::load(*state, "nope").error(), state::kInstanceNotFound);

  std::string exact = R"({"signature": "x"})";
  // Spaces after a JSON value are legal, so padding changes the size and not the meaning: 18
  // characters of JSON plus 65,518 spaces give exactly 65,536 bytes. One more space passes the
  // limit, and the size is then reported rather than the format.
  exact += std::string(65'536 - exact.size(), ' ');
  write_file(options_file(), exact);
  EXPECT_EQ(game::launch::load(*state, kId)->signature, "x");
  write_file(options_file(), exact + " ");
  EXPECT_EQ(game::launch::load(*state, kId).error(), game::launch::kOptionsTooLarge);
}

// Each case starts from valid defaults and spoils one setting, so the sentence returned shows
// which check refused it.
TEST_F(LaunchOptionsTest, SavingChecksEachFieldInOrder) {
  fs::create_directories(work / "jdk/bin");
  // Plain text stands in for the Java binary. The save further down accepts it, so saving does not
  // depend on being able to run it.
  write_file(work / "jdk/bin/java", "binary");
  fs::create_symlink(work / "jdk/bin/java", work / "java-link");

  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string_view error;
  } cases[] = {
      {"upper-case collector", [](Options& o) { o.garbage_collector = "ZGC"; },
       game::launch::kCollectorInvalid},
      {"bad join address",
       [](Options& o) {
         // Joining needs an address that parses, which "a b" does not. With auto_join off, similar
         // text is accepted below.
         o.auto_join = true;
         o.server_address = "a b";
       },
       game::launch::kAddressMissing},
      {"join port 0",
       [](Options& o) {
         o.auto_join = true;
         o.server_address = "h:0";
       },
       game::launch::kPortOutOfRange},
      {"long address", [](Options& o) { o.server_address = std::string(301, 'a'); },
       game::launch::kAddressTooLong},
      {"java gone", [this](Options& o) { o.java_path = (work / "none").string(); },
       game::launch::kJavaGone},
      {"java folder", [this](Options& o) { o.java_path = (work / "jdk").string(); },
       game::launch::kJavaNotAFile},
      {"11 characters", [](Options& o) { o.signature = "一二三四五六七八九十壹"; },
       game::launch::kSignatureInvalid},
      {"tab", [](Options& o) { o.signature = "a\tb"; }, game::launch::kSignatureInvalid},
      {"C1 control", [](Options& o) { o.signature = "a\u0085"; }, game::launch::kSignatureInvalid},
      {"window mode", [](Options& o) { o.window_mode = "Maximized"; },
       game::launch::kWindowModeInvalid},
      {"17 agents", [](Options& o) { o.agents.assign(17, Agent{}); },
       game::launch::kTooManyAgentsSubmitted},
      {"unknown agent",
       [](Options& o) {
         // The instance has no options file yet, hence no imported agents for this name to match.
         o.agents = {{"x", "never.jar", true, ""}};
       },
       game::launch::kAgentNotImported},
  };
  for (const auto& c : cases) {
    Options options;
    c.change(options);
    auto saved = save(options);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), c.error) << c.name;
  }
  EXPECT_FALSE(fs::exists(options_file())) << "no refused save writes";

  Options good;
  good.garbage_collector = "zgc";
  // With auto_join off the address is trimmed but need not be a valid host.
  good.server_address = "  not a host at all?  ";
  good.java_path = (work / "java-link").string();
  // Ten characters of three bytes each: 30 bytes pass, so the limit counts characters and not
  // bytes.
  good.signature = "一二三四五六七八九十";
  good.window_mode = "fullscreen";
  ASSERT_TRUE(save(good));
  Options stored = *game::launch::load(*state, kId);
  EXPECT_EQ(stored.server_address, "not a host at all?");
  // The link is resolved when saving, so pointing it elsewhere later does not change the stored
  // Java.
  EXPECT_EQ(stored.java_path, fs::canonical(work / "jdk/bin/java").string());
  EXPECT_EQ(stored.signature, good.signature);

  Options joining;
  joining.auto_join = true;
  joining.server_address = " play.example.net:25570 ";
  joining.signature = "";
  ASSERT_TRUE(save(joining));
  EXPECT_EQ(game::launch::load(*state, kId)->server_address, "play.example.net:25570");

  // A save reads the stored options first, since imported agents are recognised by them. A file
  // that cannot be parsed therefore blocks the save and stays as it was.
  write_file(options_file(), "{broken");
  EXPECT_EQ(save(Options{}).error(), game::launch::kOptionsInvalid)
      << "saving cannot repair a broken file";
  EXPECT_EQ(read_file(options_file()), "{broken");
}

TEST_F(LaunchOptionsTest, ImportsRealJarsAndRefusesEverythingElse) {
  // Attribute names in a manifest are case-insensitive, so the lower-case key counts.
  const fs::path lower = make_jar("lower.jar", "premain-class: a.Agent\n");
  auto imported = import(lower);
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_EQ(imported->agents.size(), 1u);
  const Agent& agent = imported->agents[0];
  EXPECT_EQ(agent.name, "lower.jar");
  // A new agent starts switched off, so importing alone adds nothing to the game's command line.
  EXPECT_FALSE(agent.enabled);
  // A UUID in text form has 36 characters and ".jar" has 4.
  EXPECT_EQ(agent.file.size(), 36u + 4u);
  EXPECT_EQ(read_file(data / "agents" / agent.file), read_file(lower));
  EXPECT_EQ(game::launch::load(*state, kId), *imported);

  // The first four bytes are those of a real zip entry, so looking at the start of the file would
  // not be enough to refuse it.
  write_file(work / "plain.zip.jar", "PK\x03\x04 but not really a zip");
  write_file(work / "text.jar", "hello");
  fs::create_directories(work / "folder.jar");
  // The link leads to a jar that was accepted above, so its refusal is about being a link and not
  // about the content.
  fs::create_symlink(lower, work / "link.jar");
  // A zip without a manifest: jar's M option leaves it out.
  write_file(work / "nomanifest/x.txt", "x");
  ASSERT_EQ(shell("jar cfM '" + (work / "bare.jar").string() + "' -C '" +
                  (work / "nomanifest").string() + "' ."),
            0);
  // In a manifest, a line that begins with a space continues the line before. In indented.jar the
  // Premain-Class text thus belongs to the value of Manifest-Version and is no attribute of its
  // own.
  struct Case {
    fs::path source;
    std::string_view error;
  } cases[] = {
      {make_jar("indented.jar", "Manifest-Version: 1.0\n Premain-Class: a.Agent\n"),
       game::launch::kNoPremainClass},
      {make_jar("plain.jar", "Main-Class: a.Main\n"), game::launch::kNoPremainClass},
      {work / "bare.jar", game::launch::kNoManifest},
      {work / "text.jar", game::launch::kNotAJar},
      {work / "plain.zip.jar", game::launch::kNotAJar},
      {work / "folder.jar", game::launch::kNotAPlainJar},
      {work / "link.jar", game::launch::kNotAPlainJar},
  };
  for (const auto& c : cases) {
    auto refused = import(c.source);
    ASSERT_FALSE(refused) << c.source;
    EXPECT_EQ(refused.error(), c.error) << c.source;
  }
  auto missing = import(work / "missing.jar");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
  EXPECT_EQ(stored_agents(), std::vector<std::string>{agent.file})
      << "refused jars leave nothing in agents";
  EXPECT_EQ(game::launch::load(*state, kId)->agents.size(), 1u);

  // The 17th import is refused once the copy is made; the copy stays.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(import(lower));
  // One agent from the start of the test and 15 from the loop make 16, the limit. The refused
  // import adds a seventeenth file but no seventeenth entry. The same jar may be imported
  // repeatedly, as each copy gets its own name.
  EXPECT_EQ(import(lower).error(), game::launch::kTooManyAgents);
  EXPECT_EQ(stored_agents().size(), 17u);
  EXPECT_EQ(game::launch::load(*state, kId)->agents.size(), 16u);

  // A broken options file fails the import after its copy step.
  write_file(options_file(), "[");
  EXPECT_EQ(import(lower).error(), game::launch::kOptionsInvalid);
}

TEST_F(LaunchOptionsTest, SavingKeepsImportedNamesAndChecksAgentArguments) {
  const fs::path jar = make_jar("agent.jar", "Manifest-Version: 1.0\nPremain-Class: a.Agent\n");
  auto imported = import(jar);
  ASSERT_TRUE(imported) << imported.error();
  Agent submitted = imported->agents[0];
  // The submitted name is ignored: the save takes the name kept from the import. The argument text
  // has exactly the longest accepted length.
  submitted.name = "renamed";
  submitted.enabled = true;
  submitted.args = std::string(2048, 'a');
  Options options = *imported;
  options.agents = {submitted};
  ASSERT_TRUE(save(options));
  auto stored = game::launch::load(*state, kId);
  EXPECT_EQ(stored->agents[0].name, "agent.jar");
  EXPECT_EQ(stored->agents[0].args.size(), 2048u);
  EXPECT_TRUE(stored->agents[0].enabled);

  // One character too many, then NUL, carriage return and newline. The NUL case passes its length,
  // as the string would otherwise end after "a".
  for (std::string args :
       {std::string(2049, 'a'), std::string("a\0b", 3), std::string("a\rb"), std::string("a\n")}) {
    options.agents[0].args = args;
    EXPECT_EQ(save(options).error(), game::launch::kAgentArgsInvalid);
  }
  // An agent left out disappears from the list; its jar stays.
  options.agents.clear();
  ASSERT_TRUE(save(options));
  EXPECT_TRUE(game::launch::load(*state, kId)->agents.empty());
  EXPECT_TRUE(fs::exists(data / "agents" / submitted.file));

  // A stored entry with a path-like file name cannot be saved.
  write_file(options_file(), R"({"agents": [{"name": "x", "file": "../x.jar"}]})");
  // The submission matches a stored entry, so it counts as imported; what refuses it is the check
  // of the file name itself.
  options.agents = {{"x", "../x.jar", true, ""}};
  EXPECT_EQ(save(options).error(), game::launch::kAgentFileInvalid);
}

TEST_F(LaunchOptionsTest, EnabledAgentsBecomeJavaAgentArguments) {
  write_file(data / "agents/one.jar", "jar");
  write_file(data / "agents/two.jar", "jar");
  // The disabled agent has no file on purpose: it must be skipped before its file is looked for.
  std::vector<Agent> agents = {{"One", "one.jar", true, "port=1,debug"},
                               {"Off", "missing.jar", false, ""},
                               {"Two", "two.jar", true, ""}};
  auto arguments = game::launch::args(agents, data.path());
  ASSERT_TRUE(arguments) << arguments.error();
  // The arguments carry resolved paths, so the expected folder is resolved too, in case the
  // temporary folder is reached through a link.
  const std::string folder = fs::canonical(data.path()).string() + "/agents/";
  // List order is kept. Argument text follows the path after "="; with empty text the "=" is left
  // out as well.
  EXPECT_EQ(*arguments, (std::vector<std::string>{"-javaagent:" + folder + "one.jar=port=1,debug",
                                                  "-javaagent:" + folder + "two.jar"}));

  agents[1].enabled = true;
  // One enabled agent without its file fails the whole call, and the message uses the display
  // name.
  EXPECT_EQ(game::launch::args(agents, data.path()).error(),
            "Agent「Off」文件已不存在，请在实例设置中停用或重新导入。");
  // A stored name must be non-empty, without either kind of slash, and end in lower-case ".jar".
  for (std::string file : {"", "a/b.jar", "a\\b.jar", "x.JAR", "x.zip"})
    EXPECT_EQ(game::launch::agent_path(data.path(), file).error(), game::launch::kAgentFileInvalid)
        << file;
}

TEST_F(LaunchOptionsTest, WindowAgentIsWrittenAndRepaired) {
  const std::string_view builtin = game::launch::builtin_window_agent();
  ASSERT_GT(builtin.size(), 10'000u);
  const fs::path jar = data / "agents" / std::string(game::launch::kWindowAgentFile);
  // The first call finds no file and writes it.
  auto argument = game::launch::maximize_agent(data.path());
  ASSERT_TRUE(argument) << argument.error();
  EXPECT_EQ(*argument, "-javaagent:" + fs::canonical(jar).string());
  EXPECT_EQ(read_file(jar), builtin);

  // A short unrelated text, the right bytes with one added, and the right bytes without the first.
  // Each call must bring back the exact content.
  for (std::string damaged :
       {std::string("old"), std::string(builtin) + "x", std::string(builtin.substr(1))}) {
    write_file(jar, damaged);
    ASSERT_TRUE(game::launch::maximize_agent(data.path()));
    EXPECT_EQ(read_file(jar), builtin);
  }
}

// The built-in agent inside a real JVM, against a stand-in for the game's GLFW class.
TEST_F(LaunchOptionsTest, WindowAgentMaximizesEveryShownWindow) {
  auto argument = game::launch::maximize_agent(data.path());
  ASSERT_TRUE(argument) << argument.error();
  write_file(work / "src/org/lwjgl/glfw/GLFW.java",
             "package org.lwjgl.glfw;\n"
             "public class GLFW {\n"
             "  public static void glfwMaximizeWindow(long window) { System.out.println(\"maximize "
             "\" + window); }\n"
             "  public static void glfwShowWindow(long window) {\n"
             "    if (window == 0) return;\n"
             "    System.out.println(\"show \" + window);\n"
             "  }\n"
             "}\n");
  write_file(work / "src/Game.java",
             "public class Game {\n"
             "  public static void main(String[] args) {\n"
             "    org.lwjgl.glfw.GLFW.glfwShowWindow(42);\n"
             "    org.lwjgl.glfw.GLFW.glfwShowWindow(0);\n"
             "  }\n"
             "}\n");
  const std::string src = (work / "src").string(), classes = (work / "classes").string();
  ASSERT_EQ(shell("javac -nowarn -d '" + classes + "' '" + src + "/Game.java' '" + src +
                  "/org/lwjgl/glfw/GLFW.java'"),
            0);
  const std::string out = (work / "out.txt").string(), err = (work / "err.txt").string();
  ASSERT_EQ(
      shell("java '" + *argument + "' -cp '" + classes + "' Game > '" + out + "' 2> '" + err + "'"),
      0)
      << read_file(err);
  // "maximize 42" comes after "show 42", so the hook runs once the body is done. Window 0 returns
  // without a "show" line and is still maximized, so the early return is hooked too.
  EXPECT_EQ(read_file(out),
            "[Vantlock] GLFW maximize hook ready\nshow 42\nmaximize 42\nmaximize 0\n");
  // The JVM reports agent and class errors here, so it must stay empty.
  EXPECT_EQ(read_file(err), "");
}

}  // namespace game::launch
