/*
 * Follows dropped files from inspection to installation, against a catalogue whose first instance
 * takes Fabric mods. Inspecting a file classifies it and stores a pending record under a token;
 * source(), snapshot() and the install task then work from that record or token. The pending table
 * is shared by the whole process, so the fixture empties it around each test. Time comes from a
 * held clock that moves only when a test advances it, so expiry needs no waiting. Errors are
 * mostly compared as exact sentences.
 */
#include "core/content/packs/file_drop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/content/packs/drop_install_jars.h"
#include "platform/spawn.h"
#include "tests/support/catalogue_instance.h"
#include "tests/support/held_clock.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_files.h"

namespace content::packs {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using test_support::write_zip;

namespace {

// One sentence for several causes: an instance that does not fit, an unknown JAR that was not
// confirmed, and a token that belongs to a pack.
constexpr std::string_view kNotMatching = "请选择匹配的模组实例，并确认未识别的 JAR 用途。";

// Lists one client file and one server-only file, so an inspection has to report one file, not
// two. Passing "quilt-loader" adds a second loader beside Fabric, which the manifest parser
// refuses.
std::string manifest_text(std::string_view extra_dependency = "") {
  json::object dependencies{{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.11"}};
  if (!extra_dependency.empty()) dependencies[extra_dependency] = "1.0";
  json::object file{
      {"path", "mods/a.jar"},
      {"hashes", json::object{{"sha1", std::string(40, 'a')}, {"sha512", std::string(128, 'b')}}},
      {"downloads", json::array{"https://cdn.modrinth.com/data/a/versions/1/a.jar"}},
      {"fileSize", 10}};
  // Copied before the change, so only path and "env" differ. The path has to differ because a
  // duplicate is refused even when one of the two is server-only.
  json::object server = file;
  server["path"] = "mods/server.jar";
  server["env"] = json::object{{"client", "unsupported"}};
  return json::compact(json::object{{"formatVersion", 1},
                                    {"game", "minecraft"},
                                    {"name", "Sky Pack"},
                                    {"dependencies", dependencies},
                                    {"files", json::array{file, server}}});
}

// A folder zipped by Info-ZIP from inside it, as a player packs a game folder.
void zip_folder(const fs::path& folder, const fs::path& archive) {
  // The child runs inside `folder` and packs ".", so entry names start below it:
  // "Pack/versions/...", without "game/". The archive path is resolved from there too, so it
  // should be absolute.
  platform::SpawnRequest request;
  request.program = "zip";
  request.arguments = {"-qr", archive.string(), "."};
  request.working_dir = folder;
  auto child = platform::spawn(request);
  ASSERT_TRUE(child);
  // Reaping waits for the child to end, so the archive is complete when this returns.
  auto status = platform::reap(child->pid);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

class FileDrop : public test_support::CatalogueInstance {
 protected:
  void SetUp() override {
    CatalogueInstance::SetUp();
    // Records left by an earlier test in the same process would count towards the limit of 64.
    content::packs::clear_pending_drops();
  }
  void TearDown() override { content::packs::clear_pending_drops(); }

  // Runs the asynchronous entry point to its end. This member hides the free function of the same
  // name, which is why tests that want the direct call write content::packs::inspect.
  Result<content::packs::Inspection> inspect(const fs::path& path) {
    return test_support::run_task(content::packs::drop_inspect(*state, path.string()));
  }
  // Success becomes "ok:kind:name", so accepted and refused drops fit in one table.
  std::string refusal(const fs::path& path) {
    auto inspected = inspect(path);
    return inspected ? "ok:" + inspected->kind + ":" + inspected->name : inspected.error();
  }
  // Starts from the fixture's own instance and changes its identity, loader, version and folder.
  // New instances go to the end of the catalogue, and the targets of an inspection are expected in
  // that order.
  void add_instance(std::string id, std::string loader, std::string version = "1.20.1") {
    state::Instance added = instance;
    added.id = id;
    added.name = "Instance " + id;
    added.loader = std::move(loader);
    added.version = std::move(version);
    added.game_dir = (dir / id).string();
    fs::create_directories(dir / id);
    ASSERT_TRUE(
        state->update_db_blocking([&](state::Database& db) { db.instances.push_back(added); }));
  }

  // Starts at a fixed time, so the creation time of a record can be compared exactly with
  // clock.now().
  test_support::HeldClock clock{1'000'000};
};

// Contents matter as well as the extension: a ZIP with a root Modrinth manifest becomes "mrpack"
// and takes its name from the manifest, while a JAR, a full game ZIP or a link keeps its file
// name.
TEST_F(FileDrop, ClassifiesEachKindOfDrop) {
  const fs::path in = dir / "drops";
  // Carries the marker files of two loaders, so its record has to list both.
  write_zip(in / "both.jar", {{"fabric.mod.json", "{}"}, {"quilt.mod.json", "{}"}});
  write_zip(in / "forge.JAR", {{"META-INF/mods.toml", ""}, {"mcmod.info", "[]"}});
  write_zip(in / "plain.jar", {{"a/B.class", "x"}});
  // An installer profile or the game's own main class marks a JAR that is not a mod; it is refused
  // rather than reported as unknown.
  write_zip(in / "installer.jar", {{"install_profile.json", "{}"}});
  write_zip(in / "client.jar", {{"net/minecraft/client/main/Main.class", "x"}});
  write_zip(in / "pack.zip", {{"modrinth.index.json", manifest_text()}});
  write_zip(in / "bare.mrpack", {{"overrides/x.txt", "x"}});
  write_zip(in / "two.mrpack", {{"modrinth.index.json", manifest_text("quilt-loader")}});
  // Names its file only by project and file number, with no address to fetch it from, so it gets a
  // sentence of its own.
  write_zip(in / "curse.zip",
            {{"manifest.json",
              json::compact(json::object{
                  {"manifestType", "minecraftModpack"},
                  {"minecraft",
                   json::object{{"version", "1.20.1"},
                                {"modLoaders", json::array{json::object{{"id", "forge-47.2.0"},
                                                                        {"primary", true}}}}}},
                  {"files", json::array{json::object{
                                {"projectID", 238222}, {"fileID", 4593548}, {"required", true}}}},
                  {"overrides", "overrides"}})}});
  // The same manifest type with an empty file list does not block the archive: it holds a version
  // folder below "top" and is accepted as a full game.
  write_zip(in / "curse-empty.zip",
            {{"manifest.json", R"({"manifestType":"minecraftModpack","files":[]})"},
             {"top/versions/1.20.1/1.20.1.json", "{}"}});
  // The version file lies directly in "versions". The accepted archives have a folder for the
  // version, as in versions/1.20.1/1.20.1.json.
  write_zip(in / "flat.zip", {{"versions/1.20.1.json", "{}"}});
  write_file(in / "game/Pack/versions/1.20.1/1.20.1.json", "{}");
  write_file(in / "game/Pack/options.txt", "fov:0.5\n");
  zip_folder(in / "game", in / "full.zip");
  write_file(in / "link.url",
             "[InternetShortcut]\r\nURL=https://github.com/a/b/releases/p.mrpack\r\n");
  write_file(in / "bad.txt", "https://example.com/p.mrpack");
  write_file(in / "notes.md", "x");
  // Neither "jar" nor ".jar" has an extension in the sense of std::filesystem, where a leading dot
  // starts the name. Both are refused as unsupported.
  write_file(in / "jar", "x");
  write_file(in / ".jar", "x");
  // The folder and the link both end in ".jar", yet get the sentence about plain files. The link
  // is refused even though its target is accepted when dropped directly.
  fs::create_directories(in / "folder.jar");
  fs::create_symlink(in / "plain.jar", in / "link.jar");

  const std::string not_plain = "请选择不超过 4 GB 的普通文件，不支持链接。";
  const std::string unsupported = "支持拖入 JAR 模组、MRPACK、完整整合包 ZIP，以及整合包链接文件。";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"both.jar", "ok:jar:both.jar"},
      {"forge.JAR", "ok:jar:forge.JAR"},
      {"plain.jar", "ok:jar:plain.jar"},
      {"installer.jar",
       "这是加载器安装器或游戏核心，不是普通模组。请使用创建实例功能安装对应加载器。"},
      {"client.jar",
       "这是加载器安装器或游戏核心，不是普通模组。请使用创建实例功能安装对应加载器。"},
      {"pack.zip", "ok:mrpack:Sky Pack"},
      {"bare.mrpack", "MRPACK 缺少根目录 modrinth.index.json。"},
      {"two.mrpack", "整合包同时声明多个加载器，未自动猜测。"},
      {"curse.zip",
       "这是 CurseForge 地址清单包，下载文件需要发行方 API "
       "密钥。当前可导入 MRPACK 或包含完整游戏文件的 ZIP；请从整合包作者处获取对应格式。"},
      {"curse-empty.zip", "ok:zip:curse-empty.zip"},
      {"flat.zip",
       "未识别为完整游戏整合包。支持 MRPACK 或包含 versions "
       "核心目录的 ZIP；资源包、光影和存档请从实例管理导入。"},
      {"full.zip", "ok:zip:full.zip"},
      {"link.url", "ok:address:link.url"},
      {"bad.txt", "整合包下载地址不在 Modrinth、GitHub、GitLab 或 CurseForge 受信任来源中。"},
      {"notes.md", unsupported},
      {"jar", unsupported},
      {".jar", unsupported},
      {"folder.jar", not_plain},
      {"link.jar", not_plain},
      // Gone, or never there: the path through a file names no file either.
      {"missing.jar", "找不到这个文件，它可能已被移动、改名或删除。"},
      {"notes.md/inside.jar", "找不到这个文件，它可能已被移动、改名或删除。"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(refusal(in / name), expected) << name;
  // A file its reader may not open says so; root opens every file.
  if (::geteuid() != 0) {
    write_file(in / "closed.jar", "x");
    fs::permissions(in / "closed.jar", fs::perms::none);
    EXPECT_EQ(refusal(in / "closed.jar"), "没有读取这个文件的权限。");
  }

  auto both = inspect(in / "both.jar");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->description,
            "检测到 Fabric / Quilt 模组，按加载器筛选实例；请同时核对模组支持的 Minecraft 版本。");
  // The loaders are read from the stored record, found again through the token.
  EXPECT_EQ(content::packs::source(both->token)->loaders,
            (std::vector<std::string>{"fabric", "quilt"}));
  // A JAR's own ids and version come after the members every answer has.
  write_zip(in / "lithium-1.0.0.jar",
            {{"fabric.mod.json", R"({"id":"lithium","version":"1.0.0","name":"Lithium"})"}});
  auto lithium = inspect(in / "lithium-1.0.0.jar");
  ASSERT_TRUE(lithium);
  EXPECT_EQ(lithium->mod_ids, std::vector<std::string>{"lithium"});
  EXPECT_EQ(lithium->mod_version, "1.0.0");
  json::value jar_wire;
  to_json(jar_wire, *lithium);
  std::vector<std::string> jar_keys;
  for (const auto& member : jar_wire.as_object()) jar_keys.emplace_back(member.key());
  // Comparing vectors fixes the order of the members as well as their names. A JAR adds its mod
  // ids and version at the end, where a pack has its versions and copied files instead.
  EXPECT_EQ(jar_keys,
            (std::vector<std::string>{"token", "kind", "name", "description", "unknown_jar",
                                      "targets", "mod_ids", "mod_version"}));
  auto forge = inspect(in / "forge.JAR");
  EXPECT_EQ(content::packs::source(forge->token)->loaders, std::vector<std::string>{"forge"});
  auto plain = inspect(in / "plain.jar");
  EXPECT_TRUE(plain->unknown_jar);
  auto pack = inspect(in / "pack.zip");
  EXPECT_EQ(pack->description,
            "Minecraft 1.20.1 · Fabric · 1 个客户端文件，自动下载并校验后创建独立实例。");
  // A pack becomes a new instance, so there are no existing ones to choose from.
  EXPECT_TRUE(pack->targets.empty());

  json::value wire;
  to_json(wire, *pack);
  std::vector<std::string> keys;
  for (const auto& member : wire.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "kind", "name", "description", "unknown_jar",
                                            "targets", "pack_version", "loader_version",
                                            "copied_folders", "copied_files"}));
  const auto record = content::packs::source(pack->token);
  ASSERT_TRUE(record);
  // The record keeps a 64-character checksum and the time of the inspection.
  EXPECT_EQ(record->checksum.size(), 64u);
  EXPECT_EQ(record->created_at, clock.now());
}

// A pack says its own version, its loader's and what its override folders
// will copy, before the player makes an instance of it.
TEST_F(FileDrop, APackSaysItsVersionsAndWhatItWillCopy) {
  const fs::path in = dir / "drops";
  // Takes a JSON value, not a string, so that a case can supply the number 7. Such a version is
  // reported as empty and the pack is still accepted.
  auto with_version = [](const json::value& version) {
    auto manifest = base::parse(manifest_text());
    manifest->as_object()["versionId"] = version;
    return json::compact(*manifest);
  };
  struct Case {
    std::string file;
    test_support::ZipEntries entries;
    std::string pack_version;
    std::vector<std::string> folders;
    std::uint64_t files;
  };
  // Twenty folders with one file each. The list of names is cut to kMaxCopiedFolders, but the file
  // count still has to reach 20.
  test_support::ZipEntries many{{"modrinth.index.json", manifest_text()}};
  for (int i = 0; i < 20; ++i)
    many.emplace_back("overrides/f" + std::to_string(100 + i) + "/a", "x");
  // In copies.mrpack four files count: two below config, options.txt, and the one from
  // client-overrides. The list holds top-level names, so "config" appears once and a plain file
  // such as options.txt is listed too. The empty resourcepacks folder and everything under
  // server-overrides are left out.
  const std::vector<Case> cases = {
      {"copies.mrpack",
       {{"modrinth.index.json", with_version("3.2.1")},
        {"overrides/config/a.toml", "a"},
        {"overrides/config/b/c.toml", "c"},
        {"overrides/options.txt", "o"},
        {"overrides/resourcepacks/", ""},
        {"client-overrides/shaderpacks/s.zip", "s"},
        {"server-overrides/world/level.dat", "w"}},
       "3.2.1",
       {"config", "options.txt", "shaderpacks"},
       4},
      {"plain.mrpack", {{"modrinth.index.json", manifest_text()}}, "", {}, 0},
      {"number.mrpack", {{"modrinth.index.json", with_version(7)}}, "", {}, 0},
      {"many.mrpack", many, "", {}, 20},
  };
  for (const Case& c : cases) {
    write_zip(in / c.file, c.entries);
    auto pack = inspect(in / c.file);
    ASSERT_TRUE(pack) << c.file << ": " << pack.error();
    EXPECT_EQ(pack->pack_version, c.pack_version) << c.file;
    EXPECT_EQ(pack->loader_version, "0.15.11") << c.file;
    EXPECT_EQ(pack->copied_files, c.files) << c.file;
    if (c.file == "many.mrpack")
      EXPECT_EQ(pack->copied_folders.size(), content::packs::kMaxCopiedFolders);
    else
      EXPECT_EQ(pack->copied_folders, c.folders) << c.file;
  }
}

// Three JARs are held against six instances. Each target is either compatible or gives one reason,
// so where several apply the expected lists also fix which one wins.
TEST_F(FileDrop, TargetsSayWhyAnInstanceDoesNotFit) {
  add_instance("quilt", "quilt");
  add_instance("neo", "neoforge");
  add_instance("plain", "vanilla");
  // Has the right loader for the Fabric JAR but is still turned down, and for the unknown JAR as
  // well, so the loader cannot be the cause; the version is what sets it apart.
  add_instance("lost", "fabric", "9.9.9");
  add_instance("playing", "fabric");
  {
    // The lock is released at the end of this block, before the inspections below, which take
    // running games into account.
    auto games = state->running_games.lock();
    (**games)["playing"] = {};
  }
  const fs::path in = dir / "drops";
  write_zip(in / "fabric.jar", {{"fabric.mod.json", "{}"}});
  write_zip(in / "forge.jar", {{"META-INF/mods.toml", ""}});
  write_zip(in / "unknown.jar", {{"a.class", "x"}});

  auto reasons = [&](const fs::path& jar) {
    auto inspected = inspect(jar);
    std::vector<std::string> out;
    if (!inspected) return std::vector<std::string>{inspected.error()};
    for (const auto& target : inspected->targets)
      out.push_back(target.id + ":" + (target.compatible ? "yes" : target.reason));
    return out;
  };
  const std::string mismatch = "加载器不匹配或版本信息不完整";
  const std::string quit = "请先保存并退出游戏";
  const std::string none = "此实例没有模组加载器";
  // A Quilt instance accepts a Fabric mod, but the reverse is not covered here.
  EXPECT_EQ(reasons(in / "fabric.jar"),
            (std::vector<std::string>{"inst:yes", "quilt:yes", "neo:" + mismatch, "plain:" + none,
                                      "lost:" + mismatch, "playing:" + quit}));
  // The running instance uses Fabric and would not fit this JAR anyway, yet the reason asks to
  // quit the game: running comes before the loader check. NeoForge does not accept a Forge mod.
  EXPECT_EQ(reasons(in / "forge.jar"),
            (std::vector<std::string>{"inst:" + mismatch, "quilt:" + mismatch, "neo:" + mismatch,
                                      "plain:" + none, "lost:" + mismatch, "playing:" + quit}));
  // With no known loader there is nothing to compare, so the modded instances "quilt" and "neo"
  // fit alike. Installing such a JAR still needs the player's confirmation.
  EXPECT_EQ(reasons(in / "unknown.jar"),
            (std::vector<std::string>{"inst:yes", "quilt:yes", "neo:yes", "plain:" + none,
                                      "lost:" + mismatch, "playing:" + quit}));
}

// Eight threads inspect the same file nine times each, 72 attempts in all: 64 are stored and 8
// refused. Repeats of one path are not merged. The count check and the insertion have to be one
// step under a lock, or threads arriving together could push the table past 64.
TEST_F(FileDrop, PendingTableHoldsSixtyFourAndForgetsAfterFifteenMinutes) {
  const fs::path jar = dir / "a.jar";
  write_zip(jar, {{"fabric.mod.json", "{}"}});
  std::atomic<int> stored{0};
  std::vector<std::string> refusals;
  std::mutex refusals_mutex;
  std::vector<std::thread> droppers;
  for (int i = 0; i < 8; ++i)
    droppers.emplace_back([&] {
      for (int j = 0; j < 9; ++j) {
        auto inspected = content::packs::inspect(*state, jar.string());
        if (inspected) {
          ++stored;
        } else {
          std::lock_guard lock(refusals_mutex);
          refusals.push_back(inspected.error());
        }
      }
    });
  // After the joins no other thread touches `refusals`, so it can be read without the mutex.
  for (auto& dropper : droppers) dropper.join();
  EXPECT_EQ(stored.load(), 64);
  ASSERT_EQ(refusals.size(), 8u);
  EXPECT_EQ(refusals.front(), "待处理文件过多，请先完成或取消之前的导入。");
  EXPECT_EQ(content::packs::pending_drop_count(), 64u);

  // At 899 seconds the old records still fill the table. At 900 they have expired, and the next
  // inspection removes all 64 before adding its own, which leaves one.
  clock.advance(899);
  EXPECT_FALSE(content::packs::inspect(*state, jar.string()));
  clock.advance(1);
  auto fresh = content::packs::inspect(*state, jar.string());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(content::packs::pending_drop_count(), 1u);

  clock.advance(900);  // expired, though nothing pruned it yet
  EXPECT_EQ(content::packs::pending_drop_count(), 1u);
  // The lookup checks the age itself and does not rely on removal, so an expired record is refused
  // even while it is still counted.
  EXPECT_EQ(content::packs::source(fresh->token).error(), "文件检查已过期，请重新拖入。");
}

TEST_F(FileDrop, DiscardTakesAtMostThirtyTokens) {
  const fs::path jar = dir / "a.jar";
  write_zip(jar, {{"fabric.mod.json", "{}"}});
  auto kept = content::packs::inspect(*state, jar.string());
  ASSERT_TRUE(kept);
  // The same token 31 times. The list length is checked before anything is removed, so the record
  // has to survive this call.
  std::vector<std::string> tokens(31, kept->token);
  EXPECT_EQ(content::packs::drop_discard(tokens).error(), "文件记录数量超限");
  EXPECT_TRUE(content::packs::source(kept->token));
  EXPECT_TRUE(content::packs::drop_discard({}));
  // Thirty is the largest list accepted. The first token removes the record and the 29 repeats
  // then match nothing, which is not an error.
  tokens.resize(30);
  EXPECT_TRUE(content::packs::drop_discard(tokens));
  EXPECT_FALSE(content::packs::source(kept->token));
}

TEST_F(FileDrop, SnapshotRefusesASourceChangedSinceInspection) {
  const fs::path jar = dir / "drops/a.jar";
  write_zip(jar, {{"fabric.mod.json", "{}"}});
  auto inspected = content::packs::inspect(*state, jar.string());
  ASSERT_TRUE(inspected);
  // Kept through the rewrite below, so the later snapshots still compare the file with its state
  // at inspection.
  auto record = content::packs::source(inspected->token);
  const base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  auto copy = content::packs::snapshot(cancel, *record, dir / "copies");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(read_file(*copy), read_file(jar));
  // The first copy already holds the name a.jar in that folder, so a second snapshot into it has
  // to fail.
  EXPECT_FALSE(content::packs::snapshot(cancel, *record, dir / "copies"));  // never replaces

  write_zip(jar, {{"fabric.mod.json", R"({"id":"changed"})"}});
  EXPECT_EQ(content::packs::snapshot(cancel, *record, dir / "other").error(),
            "检查后来源文件发生变化，请重新拖入。");
  // A refused snapshot must not leave a copy behind under the final name.
  EXPECT_FALSE(fs::exists(dir / "other/a.jar"));
  // The source is still the changed one, yet the cancel sentence is expected, so cancellation is
  // noticed before the change is.
  cancel->store(true);
  EXPECT_EQ(content::packs::snapshot(cancel, *record, dir / "third").error(), "已取消整合包安装");
}

class DropInstallJars : public FileDrop {
 protected:
  // By default installs into the fixture's Fabric instance without confirming unknown JARs, so a
  // test has to ask for either explicitly.
  Result<std::uint64_t> install(std::vector<std::string> tokens, bool allow_unknown = false,
                                std::string id = "inst") {
    return test_support::run_task(
        content::packs::drop_install_jars(*state, std::move(tokens), std::move(id), allow_unknown));
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // On failure the test goes on with an empty token.
  std::string token_of(const fs::path& path) {
    auto inspected = content::packs::inspect(*state, path.string());
    EXPECT_TRUE(inspected) << inspected.error();
    return inspected ? inspected->token : "";
  }
  // A staging folder that was never created counts as empty, since a request refused early may not
  // get as far as making it.
  bool staging_empty() {
    const fs::path dropped = dir / "data/downloads/dropped";
    return !fs::exists(dropped) || fs::is_empty(dropped);
  }
};

TEST_F(DropInstallJars, CopiesConfirmedJarsIntoModsAndLeavesTheSources) {
  const fs::path a = dir / "drops/a.jar";
  const fs::path b = dir / "drops/b.jar";
  write_zip(a, {{"fabric.mod.json", R"({"id":"a"})"}});
  write_zip(b, {{"x.class", "x"}});
  // Read before installing, so it can prove both that the copy is exact and that the source was
  // left as it was.
  const std::string source_bytes = read_file(a);
  const std::vector<std::string> tokens = {token_of(a), token_of(b)};

  // The request succeeds or fails as a whole: a.jar would fit, but the unconfirmed b.jar stops it
  // too. The refusal does not use up the tokens, so the same list works in the next call.
  EXPECT_EQ(install(tokens).error(), kNotMatching);  // b is unknown and not confirmed
  EXPECT_FALSE(fs::exists(game_dir / "mods/a.jar"));
  auto count = install(tokens, true);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(read_file(game_dir / "mods/a.jar"), source_bytes);
  EXPECT_EQ(read_file(a), source_bytes);
  EXPECT_TRUE(staging_empty());
  // The records stay, so the same request again meets the files it placed.
  EXPECT_EQ(install(tokens, true).error(),
            "「a.jar」已存在，已导入 0 个文件；请检查文件夹后再试。");
}

TEST_F(DropInstallJars, RefusesBeforeCopyingAnything) {
  add_instance("neo", "neoforge");
  add_instance("plain", "vanilla");
  const fs::path forge = dir / "drops/forge.jar";
  write_zip(forge, {{"META-INF/mods.toml", ""}});
  write_zip(dir / "drops/p.zip", {{"modrinth.index.json", manifest_text()}});
  const std::string forge_token = token_of(forge);
  const std::string pack_token = token_of(dir / "drops/p.zip");
  // The same stored token repeated, so the length of the list is what gets it refused.
  const std::vector<std::string> thirty_one(31, forge_token);

  struct Case {
    std::vector<std::string> tokens;
    std::string id;
    std::string refusal;
  };
  // All run with unknown JARs allowed, which shows that the confirmation does not excuse a known
  // loader that does not match. An unknown token gets the same sentence as an expired one.
  const std::vector<Case> cases = {
      {{}, "inst", "一次请选择 1–30 个 JAR。"},
      {thirty_one, "inst", "一次请选择 1–30 个 JAR。"},
      {{"nope"}, "inst", "文件检查已过期，请重新拖入。"},
      {{forge_token}, "neo", std::string(kNotMatching)},
      {{forge_token}, "plain", std::string(kNotMatching)},
      {{forge_token, pack_token}, "inst", std::string(kNotMatching)},
  };
  for (const Case& c : cases) EXPECT_EQ(install(c.tokens, true, c.id).error(), c.refusal) << c.id;
  EXPECT_TRUE(staging_empty());
  // The mods folder must not even be created for a refused request.
  EXPECT_FALSE(fs::exists(dir / "neo/mods"));
}

TEST_F(DropInstallJars, ASourceChangedAfterInspectionImportsNothing) {
  const fs::path a = dir / "drops/a.jar";
  const fs::path b = dir / "drops/b.jar";
  write_zip(a, {{"fabric.mod.json", R"({"id":"a"})"}});
  write_zip(b, {{"fabric.mod.json", R"({"id":"b"})"}});
  const std::vector<std::string> tokens = {token_of(a), token_of(b)};
  // Rewritten after the tokens were taken, so the record of b no longer matches the file.
  write_zip(b, {{"fabric.mod.json", R"({"id":"b2"})"}});
  EXPECT_EQ(install(tokens).error(), "检查后来源文件发生变化，请重新拖入。");
  EXPECT_FALSE(fs::exists(game_dir / "mods/a.jar"));
  // Staging must be emptied after a failure too, not only after a finished install.
  EXPECT_TRUE(staging_empty());

  // The same token twice meets its own copy in the staging folder.
  auto twice = install({tokens[0], tokens[0]});
  // Both copies want the name a.jar in one staging folder, and a snapshot does not replace an
  // existing file. The request fails before anything reaches mods.
  EXPECT_FALSE(twice);
  EXPECT_FALSE(fs::exists(game_dir / "mods/a.jar"));
}

}  // namespace

}  // namespace content::packs
