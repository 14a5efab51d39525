/*
 * Checks rules, version resolution, merging, library lists, the choice of a version file and
 * placeholders, on fixture files and on small versions the tests write. Tests that need files
 * build a Root, which copies the fixtures into a temporary folder, so a test can add or overwrite
 * versions without touching the originals. Resolved documents are then passed on to arguments and
 * libraries, which checks the steps together. Where results differ between systems, fixed
 * identities are passed in, so one run covers macOS and both Linux processors.
 */
#include "core/game/versions/version_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/game/versions/placeholders.h"
#include "core/game/versions/version_rules.h"
#include "platform/platform_identity.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace game::versions {

namespace fs = std::filesystem;
using test_support::at;
using test_support::parse_json;
using test_support::TempDir;
using test_support::write_file;

namespace {

// An absolute path: the tests run in the build tree, and a compiler cache may
// shorten source paths to relative ones.
const fs::path kFixtures = KESTROVE_GAME_TESTDATA;

// A content root holding the published-format fixtures, plus whatever a test adds.
struct Root {
  TempDir dir;
  Root() { fs::copy(kFixtures / "versions", dir / "versions", fs::copy_options::recursive); }
  fs::path path() const { return dir.path(); }
  // Uses the name that version_file tries first. Writing an id again replaces the version, which
  // the chain test uses to lengthen a chain after it has passed.
  void version(const std::string& id, const json::value& document) const {
    write_file(dir / "versions" / id / (id + ".json"), json::compact(document));
  }
};

// Keeps list order, because the place of a replaced library is part of what the tests compare. A
// document without a list gives an empty result.
std::vector<std::string> library_names(const json::value& document) {
  std::vector<std::string> names;
  if (const json::array* list = json::array_member(document, "libraries"))
    for (const json::value& entry : *list) names.push_back(test_support::text(at(entry, "name")));
  return names;
}

}  // namespace

// The systems rules are judged for: the macOS build on x86-64 and Linux on
// both processors it runs on.
const platform::PlatformIdentity kMac = platform::macos_identity("x86_64", "23.4.0\n");
// The releases end in a newline because the real identity keeps it too, as
// ThisMachineIsJudgedByItsOwnNameProcessorAndRelease checks. Patterns have to work on that text.
const platform::PlatformIdentity kLinux = platform::linux_identity("x86_64", "6.1.0-18-amd64\n");
const platform::PlatformIdentity kLinuxArm =
    platform::linux_identity("aarch64", "6.1.0-18-arm64\n");

// An entry with a rules list is refused unless a rule allows it, so the empty list refuses
// everywhere. In the first row the plain allow applies to the three systems and the disallow takes
// macOS out again. Features count as switched off: a rule that wants one true does not apply, a
// rule that wants it false does.
TEST(Rules, TableForEachSystem) {
  struct Case {
    const char* rules;
    // arch and version are patterns looked for within the system's text: "x86" is found in x86_64
    // on macOS and Linux, while "arm64" is not found in aarch64. The lone "(" is no valid pattern
    // and matches nowhere. An os that is not an object sets no condition, but a rule that is not
    // an object refuses the entry.
    bool mac, linux, linux_arm;
  } cases[] = {
      // Rule shapes of published version files.
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])", false, true, true},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", true, false, false},
      {R"([{"action":"allow","os":{"name":"windows"}}])", false, false, false},
      {R"([{"action":"allow","os":{"name":"osx"}}])", true, false, false},
      {R"([{"action":"allow","os":{"name":"linux"}}])", false, true, true},
      {R"([{"action":"allow","os":{"name":"osx","arch":"arm64"}}])", false, false, false},
      {R"([{"action":"allow","os":{"name":"linux","arch":"aarch64"}}])", false, false, true},
      {R"([{"action":"allow","os":{"arch":"x86"}}])", true, true, false},
      {R"([{"action":"allow","os":{"name":"osx","version":"^10\\.5\\.\\d$"}}])", false, false,
       false},
      {R"([{"action":"allow","os":{"name":"windows","version":"^10\\."}}])", false, false, false},
      {R"([{"action":"allow","os":{"name":"osx","version":"^23\\."}}])", true, false, false},
      {R"([{"action":"allow","os":{"name":"linux","version":"^6\\."}}])", false, true, true},
      {R"([{"action":"allow","features":{"is_demo_user":true}}])", false, false, false},
      {R"([{"action":"allow","features":{"has_custom_resolution":true}}])", false, false, false},
      {R"([{"action":"allow","features":{"is_quick_play_multiplayer":false}}])", true, true, true},
      // Edge shapes.
      {R"([])", false, false, false},
      {R"([{"action":"allow","features":{"flag":"yes"}}])", false, false, false},
      {R"([{"action":"allow","features":{}}])", true, true, true},
      {R"([{"action":"allow","os":{"arch":"arm64"}}])", false, false, false},
      {R"([{"action":"allow","os":{"arch":"("}}])", false, false, false},
      {R"([{"action":"allow","os":{"arch":"^x86_64$"}}])", true, true, false},
      {R"([{"action":"allow","os":"osx"}])", true, true, true},
      {R"([{"action":"allow"},"text"])", false, false, false},
      {R"([{"action":"allow"},{"action":"allow","os":{"name":"linux"}}])", true, true, true},
      {R"([{"action":"Allow"}])", false, false, false},
  };
  for (const auto& c : cases) {
    // The rules are wrapped in an item, since the function takes the whole library or argument
    // entry.
    json::value item = {{"rules", parse_json(c.rules)}};
    EXPECT_EQ(game::versions::rules_allow_for_os(item, kMac), c.mac) << "macOS " << c.rules;
    EXPECT_EQ(game::versions::rules_allow_for_os(item, kLinux), c.linux) << "Linux " << c.rules;
    EXPECT_EQ(game::versions::rules_allow_for_os(item, kLinuxArm), c.linux_arm)
        << "Linux aarch64 " << c.rules;
  }
  // Without a list of rules an entry applies everywhere, in contrast to the empty list in the
  // table, which refuses.
  for (const auto* system : {&kMac, &kLinux, &kLinuxArm}) {
    EXPECT_TRUE(game::versions::rules_allow_for_os(json::value{{"name", "x"}}, *system));
    EXPECT_TRUE(game::versions::rules_allow_for_os(json::value("plain"), *system));
    EXPECT_TRUE(game::versions::rules_allow_for_os(json::value{{"rules", "not a list"}}, *system));
  }
}

// Patterns come from version files. Against the short texts they are matched
// with, these would keep a backtracking engine busy for hours (every way of
// sharing a few characters among a thousand optional places is tried at
// every start); they must be answered within the bound all the same.
TEST(Rules, PatternsThatWouldBacktrackForHoursAreAnsweredWithinTheBound) {
  const std::string many_optional = "(.?){1000}";
  // The texts are those of the running machine. x86_64 and aarch64 both end in 4 and contain no y,
  // and a release has no "#", so just the second pattern can match on either processor.
  const std::vector<json::value> items = {
      json::value{{"rules", {{{"action", "allow"}, {"os", {{"arch", many_optional + "y"}}}}}}},
      json::value{{"rules", {{{"action", "allow"}, {"os", {{"arch", many_optional + "4$"}}}}}}},
      json::value{{"rules", {{{"action", "allow"}, {"os", {{"version", many_optional + "#"}}}}}}},
  };
  // The items are captured by copy because the detached thread may outlive this test and its
  // locals.
  std::packaged_task<std::vector<bool>()> evaluate([items] {
    std::vector<bool> allowed;
    for (const json::value& item : items)
      allowed.push_back(game::versions::rules_allow_for_os(item));
    return allowed;
  });
  // The future has to be taken before the task is moved into the thread. Unlike one from
  // std::async, it does not wait for the thread when it is destroyed.
  auto answer = evaluate.get_future();
  // Left to itself if the bound passes, so the failure is reported rather than waited for.
  std::thread(std::move(evaluate)).detach();
  // Has to be an ASSERT: after a mere EXPECT, get() below would wait for the answer without a
  // bound.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The pattern that can match does: the engine took the patterns, it did not refuse them.
  EXPECT_EQ(answer.get(), (std::vector<bool>{false, true, false}));
}

TEST(Rules, ThisMachineIsJudgedByItsOwnNameProcessorAndRelease) {
  const platform::PlatformIdentity& here = platform::this_platform();
  const std::string& release = here.os_version;
  // Ends the test on an empty release, for which back() and front() would be undefined.
  ASSERT_FALSE(release.empty());
  EXPECT_EQ(release.back(), '\n') << "the tool's output is taken untrimmed";
  std::string first_char = std::string(1, release.front());
  // Puts the os object into a single allow rule, so the answer is exactly whether that object
  // matches this machine.
  auto allowed = [](json::value os) {
    return game::versions::rules_allow_for_os(
        json::value{{"rules", {{{"action", "allow"}, {"os", std::move(os)}}}}});
  };
  // A release that begins with 6 is asked for as "^6", so the test holds for whatever kernel it
  // runs on.
  EXPECT_TRUE(allowed({{"version", "^" + first_char}}));
  EXPECT_FALSE(allowed({{"version", "^never-a-release"}}));
  // Anchored at both ends, so the whole processor name has to agree. This and the next check
  // expect the tests to run on Linux.
  EXPECT_TRUE(allowed({{"name", "linux"}, {"arch", "^" + here.rule_arch + "$"}}));
  EXPECT_FALSE(allowed({{"name", "osx"}}));
}

// Takes one version through resolve_version, arguments and libraries for each of the three
// systems. What differs between them comes from the rules in the file: the native library and the
// Java arguments.
TEST(ResolveVersion, VanillaDocumentForEachSystem) {
  struct Case {
    const platform::PlatformIdentity* system;
    const char* natives_library;
    // The arguments left after the rules, in file order and with placeholders filled in. The first
    // option is for macOS alone, and -Xss1M is absent on aarch64.
    std::vector<std::string> jvm;
  } cases[] = {
      {&kMac,
       "org.lwjgl:lwjgl:3.3.1:natives-macos",
       {"-XstartOnFirstThread", "-Xss1M", "-Djava.library.path=/n", "-cp", "a.jar:b.jar"}},
      {&kLinux,
       "org.lwjgl:lwjgl:3.3.1:natives-linux",
       {"-Xss1M", "-Djava.library.path=/n", "-cp", "a.jar:b.jar"}},
      {&kLinuxArm,
       "org.lwjgl:lwjgl:3.3.1:natives-linux",
       {"-Djava.library.path=/n", "-cp", "a.jar:b.jar"}},
  };
  Root root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.natives_library);
    auto resolved = game::versions::resolve_version(root.path(), "1.20.1", 0, *c.system);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->jar_id, "1.20.1");
    EXPECT_EQ(at(resolved->document, "id"), "1.20.1");
    EXPECT_EQ(library_names(resolved->document),
              (std::vector<std::string>{"ca.weblaf:weblaf-core:2.2.1", "org.ow2.asm:asm:9.3",
                                        "org.lwjgl:lwjgl:3.3.1", c.natives_library}));

    // version_name is left out on purpose, so the check of game[3] can show that an unknown
    // placeholder is kept.
    game::versions::Variables variables{
        {"auth_player_name", "Steve"}, {"natives_directory", "/n"}, {"classpath", "a.jar:b.jar"}};
    EXPECT_EQ(
        game::versions::arguments(at(resolved->document, "arguments", "jvm"), variables, *c.system),
        c.jvm);
    // A name before "::" is looked up among namespaces and types only, so the variable game does
    // not hide the namespace here.
    auto game = game::versions::arguments(at(resolved->document, "arguments", "game"), variables,
                                          *c.system);
    // An ASSERT, because the next lines index into the list.
    ASSERT_EQ(game.size(), 16u) << "feature-gated items stay out";
    EXPECT_EQ(game[1], "Steve");
    EXPECT_EQ(game[3], "${version_name}");

    auto set = game::versions::libraries(root.path(), resolved->document, *c.system);
    ASSERT_TRUE(set) << set.error();
    // The paths in the set have links resolved, so the expected ones must start from the canonical
    // root; a temporary folder may itself be reached through a link.
    const fs::path base = fs::canonical(root.path());
    ASSERT_EQ(set->files.size(), 4u);
    // The comparison leaves out size, so the expected record does not have to name one.
    EXPECT_EQ(set->files[1], (game::versions::FileSpec{
                                 "https://libraries.minecraft.net/org/ow2/asm/asm/9.3/asm-9.3.jar",
                                 (base / "libraries/org/ow2/asm/asm/9.3/asm-9.3.jar").string(),
                                 "8e6300ef51c1d801a7ed62d07cd221aca3a90640"}));
    EXPECT_EQ(set->class_path.size(), 4u);
    // This version lists its native jar as an ordinary library with a classifier in the name. It
    // therefore counts among the four class path entries, and the separate list stays empty.
    EXPECT_TRUE(set->natives.empty());
  }
}

// The child has few members of its own, so the test shows both sides of inheritance: its main
// class and newer library win, while assets, jar id and the first arguments come from the parent.
TEST(ResolveVersion, LoaderInheritsAndReplacesLibrariesByKey) {
  Root root;
  auto resolved =
      game::versions::resolve_version(root.path(), "fabric-loader-0.15.11-1.20.1", 0, kMac);
  ASSERT_TRUE(resolved) << resolved.error();
  const json::value& doc = resolved->document;
  // The child names no jar, so the parent's id comes down although the document carries the
  // child's id.
  EXPECT_EQ(resolved->jar_id, "1.20.1");
  EXPECT_EQ(at(doc, "id"), "fabric-loader-0.15.11-1.20.1");
  EXPECT_EQ(at(doc, "mainClass"), "net.fabricmc.loader.impl.launch.knot.KnotClient");
  EXPECT_EQ(at(doc, "assets"), "5") << "parent members are carried through";
  // asm 9.6 replaced asm 9.3 and moved to the end.
  EXPECT_EQ(library_names(doc),
            (std::vector<std::string>{"ca.weblaf:weblaf-core:2.2.1", "org.lwjgl:lwjgl:3.3.1",
                                      "org.lwjgl:lwjgl:3.3.1:natives-macos", "org.ow2.asm:asm:9.6",
                                      "net.fabricmc:intermediary:1.20.1",
                                      "net.fabricmc:fabric-loader:0.15.11"}));
  // An empty variable map leaves placeholders as they are; the first and last argument checked
  // here contain none.
  auto jvm = game::versions::arguments(at(doc, "arguments", "jvm"), {}, kMac);
  // The spaces belong to the value: an argument is handed over as one text and not split or
  // trimmed.
  EXPECT_EQ(jvm.back(), "-DFabricMcEmu= net.minecraft.client.main.Main ");
  EXPECT_EQ(jvm.front(), "-XstartOnFirstThread") << "parent arguments come first";

  auto set = game::versions::libraries(root.path(), doc, kMac);
  ASSERT_TRUE(set) << set.error();
  // The loader is last in the merged list and has no separate native jar, so its record is last in
  // files as well.
  const auto& loader = set->files.back();
  EXPECT_EQ(
      loader.url,
      "https://maven.fabricmc.net/net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar");
  EXPECT_EQ(loader.path,
            fs::canonical(root.path()) /
                "libraries/net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar");
  // The entry gives a coordinate and a base address. The path is worked out from these, and no
  // checksum is taken for it.
  EXPECT_FALSE(loader.sha1);
}

// The older format names its native jars by classifier and keeps the game arguments in one text.
// Entries that serve only for natives stay in the merged list but give no class path jar.
TEST(ResolveVersion, LegacyDocumentWithNativesAndRules) {
  struct Case {
    const platform::PlatformIdentity* system;
    std::vector<std::string> names;
    std::vector<std::string> natives;
    // The one main jar plus the native jars: 1 + 2 on macOS, 1 + 1 on Linux.
    std::size_t files;
  } cases[] = {
      // osx-excluded entries, and a version pattern for an old release, stay out.
      {&kMac,
       {"org.lwjgl.lwjgl:lwjgl:2.9.2-nightly-20140822",
        "org.lwjgl.lwjgl:lwjgl-platform:2.9.2-nightly-20140822", "tv.twitch:twitch-platform:5.16"},
       {"lwjgl-platform-2.9.2-nightly-20140822-natives-osx.jar",
        "twitch-platform-5.16-natives-osx-64.jar"},
       3},
      {&kLinux,
       {"org.lwjgl.lwjgl:lwjgl:2.9.1", "org.lwjgl.lwjgl:lwjgl-platform:2.9.1"},
       {"lwjgl-platform-2.9.1-natives-linux.jar"},
       2},
  };
  Root root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system->rule_os);
    auto resolved = game::versions::resolve_version(root.path(), "1.7.10", 0, *c.system);
    ASSERT_TRUE(resolved) << resolved.error();
    // The single text is carried through as a text and not turned into argument lists.
    EXPECT_TRUE(at(resolved->document, "minecraftArguments").is_string());
    EXPECT_EQ(library_names(resolved->document), c.names);
    auto set = game::versions::libraries(root.path(), resolved->document, *c.system);
    ASSERT_TRUE(set) << set.error();
    std::vector<std::string> natives;
    // File names are enough here; the folders in front depend on the temporary root.
    for (const auto& path : set->natives) natives.push_back(path.filename().string());
    EXPECT_EQ(natives, c.natives);
    EXPECT_EQ(set->class_path.size(), 1u) << "natives-only entries add no main jar";
    EXPECT_EQ(set->files.size(), c.files);
  }
}

TEST(ResolveVersion, ChainLimitsCyclesAndBrokenFiles) {
  Root root;
  // v0 inherits from v1 ... v8: the requested one and 8 ancestors.
  for (int i = 0; i < 9; ++i) {
    // Each version is as small as it can be, so a failure can come only from the chain.
    json::object doc = {{"libraries", json::array()}};
    if (i < 8) doc["inheritsFrom"] = "v" + std::to_string(i + 1);
    root.version("v" + std::to_string(i), doc);
  }
  // v8 is resolved at depth 8, which is still allowed.
  EXPECT_TRUE(game::versions::resolve_version(root.path(), "v0"));
  // One more ancestor brings the chain to depth 9. The depth is checked before the file is looked
  // for, so v9 is not opened.
  root.version("v8", {{"inheritsFrom", "v9"}});
  root.version("v9", json::object());
  EXPECT_EQ(game::versions::resolve_version(root.path(), "v0").error(),
            game::versions::kInheritanceTooDeep);

  // The two versions inherit from each other, and the depth limit is what ends the recursion.
  root.version("a", {{"inheritsFrom", "b"}});
  root.version("b", {{"inheritsFrom", "a"}});
  EXPECT_EQ(game::versions::resolve_version(root.path(), "a").error(),
            game::versions::kInheritanceTooDeep);

  // The message names the parent that could not be found, not the version that was asked for.
  root.version("orphan", {{"inheritsFrom", "gone"}});
  EXPECT_EQ(game::versions::resolve_version(root.path(), "orphan").error(),
            "缺少版本 gone 的元数据。请在原启动器补全。");
  write_file(root.dir / "versions/broken/broken.json", "{not json");
  EXPECT_EQ(game::versions::resolve_version(root.path(), "broken").error(),
            game::versions::kVersionMetadataCorrupt);
  // Valid JSON but no object. The exact file name is accepted without a look at its content, so
  // the refusal comes from the merge.
  write_file(root.dir / "versions/list/list.json", "[1,2]");
  EXPECT_EQ(game::versions::resolve_version(root.path(), "list").error(),
            game::versions::kVersionStructureInvalid);
  // The jar name is judged after the merge, so the rest of the version has to be in order for this
  // error to appear.
  root.version("badjar", {{"jar", "../x"}});
  EXPECT_EQ(game::versions::resolve_version(root.path(), "badjar").error(),
            game::versions::kJarIdInvalid);
  // Refused by the check of the id, before a path is made from it.
  EXPECT_EQ(game::versions::resolve_version(root.path(), "a/b").error(),
            game::versions::kVersionIdInvalid);

  // Exactly 16 MiB is read (and found broken at once); one byte more is refused unread.
  std::string big(game::versions::kMaxVersionFileBytes, 'x');
  write_file(root.dir / "versions/big/big.json", big);
  EXPECT_EQ(game::versions::resolve_version(root.path(), "big").error(),
            game::versions::kVersionMetadataCorrupt);
  write_file(root.dir / "versions/big/big.json", big + "x");
  EXPECT_EQ(game::versions::resolve_version(root.path(), "big").error(),
            game::versions::kVersionMetadataTooLarge);
}

// Merges copy whole values, so a file nested past the reader's limit must be
// refused as it is read: a patch 100,000 levels deep used to exhaust the stack.
TEST(ResolveVersion, FilesNestedPastTheLimitAreRefusedAsCorrupt) {
  Root root;
  // nested(2) gives [["core"]]. Surrounding levels count as well: the refused member is 258 deep
  // with the object around it, the accepted value below 253 with the version, its patch list and
  // the patch.
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + "\"core\"" + std::string(levels, ']');
  };
  struct Case {
    std::string id, text;
  } cases[] = {
      {"deep-patch", R"({"libraries":[],"patches":[{"extra":)" + nested(100'000) + "}]}"},
      {"deep-member", R"({"libraries":[],"extra":)" + nested(257) + "}"},
      {"deep-child", R"({"inheritsFrom":"deep-member","jar":"x"})"},
  };
  for (const auto& c : cases) {
    write_file(root.dir / "versions" / c.id / (c.id + ".json"), c.text);
    auto resolved = game::versions::resolve_version(root.path(), c.id);
    ASSERT_FALSE(resolved) << c.id;
    // deep-child is shallow itself. Its error is that of its parent, passed on unchanged through
    // the recursion.
    EXPECT_EQ(resolved.error(), game::versions::kVersionMetadataCorrupt) << c.id;
  }
  // Within the limit the nested value is carried through whole.
  write_file(root.dir / "versions/fits/fits.json",
             R"({"libraries":[],"patches":[{"extra":)" + nested(250) + "}]}");
  auto fits = game::versions::resolve_version(root.path(), "fits");
  ASSERT_TRUE(fits) << fits.error();
  const json::value* inner = &at(fits->document, "extra");
  // Steps in one level at a time and stops at a value that is not an array, so a value cut short
  // fails the comparison instead of being indexed.
  for (int level = 0; level < 250 && inner->is_array(); ++level) inner = &at(*inner, 0);
  EXPECT_EQ(*inner, "core");
}

// Each patch writes the same member, so the value left at the end tells which was merged last. The
// members p1 and p2 are extra content that does not conflict.
TEST(ResolveVersion, PatchesMergeByPriorityAndKeepTheirLimits) {
  Root root;
  json::array patches;
  patches.push_back({{"priority", 5}, {"order", "first5"}, {"p1", 1}});
  patches.push_back({{"order", "missing"}, {"p2", 1}});
  // A negative priority puts a patch before the others, but still after the file's own members.
  // Its id and jar must have no effect, which the checks of id and jar_id below confirm.
  patches.push_back({{"priority", -1}, {"order", "minus"}, {"id", "ignored"}, {"jar", "ignored"}});
  patches.push_back({{"priority", 5}, {"order", "second5"}});
  patches.push_back({{"priority", 2.5}, {"order", "fraction"}});
  root.version(
      "patched",
      {{"libraries", json::array()}, {"patches", patches}, {"keep", "me"}, {"order", "own"}});
  auto resolved = game::versions::resolve_version(root.path(), "patched");
  ASSERT_TRUE(resolved) << resolved.error();
  // Both patches with priority 5 come after the rest, and among equals the later one in the file
  // is merged last. The file's own "own" is overwritten by the patches.
  EXPECT_EQ(at(resolved->document, "order"), "second5");
  EXPECT_EQ(at(resolved->document, "id"), "patched");
  EXPECT_EQ(resolved->jar_id, "patched");
  EXPECT_EQ(at(resolved->document, "keep"), "me");

  // Merge order is visible through a library replaced in turn.
  json::array ordered;
  // The four names share the key "g:a:", so each merge removes the library before it: minus, zero,
  // first5, and second5 is left.
  for (auto [priority, version] :
       {std::pair{5, "first5"}, {0, "zero"}, {-1, "minus"}, {5, "second5"}})
    ordered.push_back(
        {{"priority", priority}, {"libraries", {{{"name", std::string("g:a:") + version}}}}});
  // The version has no library list of its own; the merge creates one for the patches to fill.
  root.version("ordered", {{"patches", ordered}});
  auto libs = library_names(game::versions::resolve_version(root.path(), "ordered")->document);
  EXPECT_EQ(libs, std::vector<std::string>{"g:a:second5"});

  // 64 patches are still allowed. They are empty objects, which merge without changing a member.
  root.version("p64", {{"patches", json::array(64, json::object())}});
  EXPECT_TRUE(game::versions::resolve_version(root.path(), "p64"));
  root.version("p65", {{"patches", json::array(65, json::object())}});
  EXPECT_EQ(game::versions::resolve_version(root.path(), "p65").error(),
            game::versions::kTooManyPatches);
  // The member alone is refused. No version x exists, and none is looked for.
  root.version("nested", {{"patches", {{{"inheritsFrom", "x"}}}}});
  EXPECT_EQ(game::versions::resolve_version(root.path(), "nested").error(),
            game::versions::kNestedPatches);
  // A text has neither patches nor a parent, so it passes the check for nesting and is refused by
  // the merge as no object.
  root.version("badpatch", {{"patches", {"text"}}});
  EXPECT_EQ(game::versions::resolve_version(root.path(), "badpatch").error(),
            game::versions::kVersionStructureInvalid);
}

// Covers the member rules of one merge in a single pair of documents, then a refused merge on the
// result.
TEST(MergeVersion, MembersNullsArgumentsAndKeys) {
  // The arguments are a text here, which the merge has to replace by an object. Two of the
  // libraries differ only in the classifier.
  json::value target = {
      {"mainClass", "Parent"},
      {"arguments", "legacy text"},
      {"libraries", {{{"name", "g:a:1.0"}}, {{"name", "g:a:1.0:natives"}}, {{"name", "x:y:1"}}}}};
  // The null must not erase the parent's main class. The second library is allowed on Windows
  // alone, so it has to be filtered out.
  json::value fragment = {
      {"mainClass", nullptr},
      {"arguments", {{"game", {"--child"}}}},
      {"libraries",
       {{{"name", "g:a:2.0"}},
        {{"name", "w:w:1"}, {"rules", {{{"action", "allow"}, {"os", {{"name", "windows"}}}}}}}}}};
  ASSERT_TRUE(game::versions::merge_version(target, fragment, false));
  EXPECT_EQ(at(target, "mainClass"), "Parent");
  // jvm appears as an empty list although neither side had one.
  EXPECT_EQ(at(target, "arguments"), (json::value{{"game", {"--child"}}, {"jvm", json::array()}}));
  // "g:a:1.0" is gone and its successor stands at the end; the natives entry has a key of its own
  // and stays.
  EXPECT_EQ(library_names(target),
            (std::vector<std::string>{"g:a:1.0:natives", "x:y:1", "g:a:2.0"}));
  // Compared after the failed merge to show that a refused fragment changes nothing.
  json::value before = target;
  EXPECT_EQ(game::versions::merge_version(target, json::array(), false).error(),
            game::versions::kVersionStructureInvalid);
  EXPECT_EQ(target, before);
}

TEST(Libraries, CoordinatesAndTheirFailures) {
  Root root;
  const fs::path base = fs::canonical(root.path());
  // Puts one entry into a document of its own, so an error or a file can come from that entry
  // only.
  auto one = [&](json::value entry) {
    return game::versions::libraries(root.path(), json::value{{"libraries", json::array{entry}}},
                                     kMac);
  };
  auto plain = one({{"name", "com.example:tool:1.0"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->files[0].url,
            "https://libraries.minecraft.net/com/example/tool/1.0/tool-1.0.jar");
  EXPECT_EQ(plain->files[0].path, base / "libraries/com/example/tool/1.0/tool-1.0.jar");
  // Both slashes at the end of the base are dropped before the path is added, and the fourth part
  // follows the version after a hyphen.
  auto slashes = one({{"name", "com.example:tool:1.0:natives"}, {"url", "https://repo.example//"}});
  ASSERT_TRUE(slashes);
  EXPECT_EQ(slashes->files[0].url,
            "https://repo.example/com/example/tool/1.0/tool-1.0-natives.jar");

  // In turn: two parts, an empty middle part, five parts, and a slash inside the group.
  for (const char* bad : {"com.example:tool", "com.example::1.0", "a:b:c:d:e", "a/b:c:1"})
    EXPECT_EQ(one({{"name", bad}}).error(), game::versions::kLibraryCoordinateInvalid) << bad;
  EXPECT_EQ(one({{"downloads", {{"artifact", {{"path", "a/b.jar"}}}}}}).error(),
            game::versions::kLibraryUrlMissing);
  // There is no artifact and no name, so the entry reaches only the native part. "osx" is the key
  // that kMac looks up, and the classifier it names has a path but no address.
  EXPECT_EQ(one({{"natives", {{"osx", "n"}}},
                 {"downloads", {{"classifiers", {{"n", {{"path", "n.jar"}}}}}}}})
                .error(),
            game::versions::kNativeUrlMissing);
  // The address is given, so what fails is the path: it would climb out of the libraries folder
  // and the root.
  EXPECT_EQ(
      one({{"downloads", {{"artifact", {{"path", "../../etc/x.jar"}, {"url", "u"}}}}}}).error(),
      base::kPathEscapes);
  // A downloads member, even an empty one, rules out the path made from the name. Such an entry is
  // valid and adds nothing.
  auto nothing = one({{"name", "a:b:1"}, {"downloads", json::object()}});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->files.empty());
  // A missing list is an error, while a list whose entries add nothing is not.
  EXPECT_EQ(game::versions::libraries(root.path(), json::value{{"id", "x"}}).error(),
            game::versions::kNoLibraryList);
}

// Follows one folder as files are added, since each step changes which file may be chosen.
TEST(VersionFile, GuessesTheOneFileOfAKind) {
  Root root;
  auto folder = root.dir / "versions/pack";
  // Has a main class, which is enough to count as a version file. The next two are passed over,
  // one because it does not parse and the other for its extension.
  write_file(folder / "core.json", R"({"mainClass":"M"})");
  write_file(folder / "notes.json", "not json");
  write_file(folder / "other.txt", "{}");
  auto found = game::versions::version_file(root.path(), "pack", "json");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->filename(), "core.json");

  // A library list counts too, so there are now two candidates and neither is preferred.
  write_file(folder / "extra.json", R"({"libraries":[]})");
  EXPECT_EQ(game::versions::version_file(root.path(), "pack", "json").error(),
            "版本「pack」有多个 json 文件，无法确定核心文件，请在原启动器补全版本信息。");
  // The exact name settles it: the folder is no longer searched, and the other two files do not
  // matter.
  write_file(folder / "pack.json", R"({"libraries":[]})");
  EXPECT_EQ(game::versions::version_file(root.path(), "pack", "json")->filename(), "pack.json");
  EXPECT_EQ(game::versions::version_file(root.path(), "pack", "jar")->filename(), "pack.jar")
      << "no jar in the folder: the usual name";
  // Even without a folder a path comes back instead of an error, so it says nothing about whether
  // the file exists.
  EXPECT_EQ(game::versions::version_file(root.path(), "absent", "json")->filename(), "absent.json");
}

TEST(Placeholders, OnePassNeverRescansSubstitutedText) {
  // The first value contains the placeholder of the second. If substituted text were scanned
  // again, SECRET would show up in the first case.
  game::versions::Variables variables{{"game_directory", "/games/${auth_access_token}"},
                                      {"auth_access_token", "SECRET"},
                                      {"a", "1"}};
  // An opening without a closing brace stays as text, and so does a lone "$" in front of a
  // placeholder. In "${x${a}}" the outer name is unknown, but the inner placeholder is still
  // replaced.
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"${game_directory}/x", "/games/${auth_access_token}/x"},
      {"${a}${a}-${a}", "11-1"},
      {"${unknown}${a}", "${unknown}1"},
      {"${a", "${a"},
      {"$${a}}", "$1}"},
      {"${x${a}}", "${x1}"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    std::string expected = c.expanded;
    EXPECT_EQ(game::versions::expand(c.text, variables), expected) << c.text;
  }
  // The first item is a plain text, the second has no rules and gives the texts of its list
  // without the 3. The third is refused by its empty rules, and the number 7 is no text.
  json::value list =
      parse_json(R"(["${a}", {"value": ["${a}", 3, "b"]}, {"rules": [], "value": "no"}, 7])");
  EXPECT_EQ(game::versions::arguments(list, variables), (std::vector<std::string>{"1", "1", "b"}));
  // A value that is not a list gives no arguments, even when it is itself a text.
  EXPECT_TRUE(game::versions::arguments(json::value("x"), variables).empty());
}

}  // namespace game::versions
