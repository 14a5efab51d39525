/*
 * Checks the rules a modpack's manifest, target paths, display name and link files must meet, all
 * without network access. file_entry() and pack() build a small valid manifest in memory, a case
 * changes one thing in it, and refusal() turns the outcome into text that is compared with the
 * exact error sentence. Path, name and address rules are tried directly, as tables of input and
 * expected result. Link files and pack archives are written to a temporary folder first, because
 * their readers start from a file on disk.
 */
#include "core/content/packs/file_drop_manifest.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "core/base/json.h"
#include "core/worlds/world_import_archive.h"
#include "platform/spawn.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_files.h"

namespace content::packs {

namespace {

// SHA-1 takes 40 hex digits and SHA-512 takes 128, so these pass as well-formed. Nothing is
// downloaded here, so they need not match any content.
const std::string kSha1(40, 'a');
const std::string kSha512(128, 'b');
constexpr std::string_view kUnsafe = "整合包清单包含不安全的目标路径";
constexpr std::string_view kReserved = "整合包包含系统保留文件名";
constexpr std::string_view kNotAllowed =
    "整合包下载地址不在 Modrinth、GitHub、GitLab 或 CurseForge 受信任来源中。";

// Valid in every field, so a case that changes one field is refused for that field alone. The
// caller picks the path because two entries with the same path in one pack are refused.
json::object file_entry(std::string path, std::uint64_t size = 10) {
  json::object file;
  file["path"] = path;
  file["hashes"] = json::object{{"sha1", kSha1}, {"sha512", kSha512}};
  file["downloads"] = json::array{"https://cdn.modrinth.com/data/abc/versions/1/a.jar"};
  file["fileSize"] = size;
  return file;
}

// An empty file list is itself accepted, so pack() alone parses. The two dependencies yield the
// loader "fabric" with version 0.15.0; callers overwrite or erase members to get other outcomes.
json::object pack(json::array files = {}) {
  json::object manifest;
  // Must stay an integer: the refusal table shows that 1.0 is turned down just like 2.
  manifest["formatVersion"] = 1;
  manifest["game"] = "minecraft";
  manifest["name"] = "Test Pack";
  manifest["dependencies"] = json::object{{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}};
  manifest["files"] = std::move(files);
  return manifest;
}

// Folds success and failure into one string, so a table can compare either with a single EXPECT_EQ
// and a mismatch prints the sentence that came back.
std::string refusal(const json::value& manifest) {
  auto parsed = content::packs::parse_manifest(manifest);
  return parsed ? std::string("ok") : parsed.error();
}

// Four entries go in and three come out, in their original order, so indexes 0, 1 and 2 are a.jar,
// b.jar and c.txt. The dropped one has no hashes and no downloads, which would be refused in a
// file meant for the client.
TEST(PackManifest, ReadsAValidPackAndLeavesServerOnlyFilesOut) {
  json::object server_only = file_entry("mods/server.jar");
  server_only["env"] = json::object{{"client", "unsupported"}, {"server", "required"}};
  server_only["downloads"] = json::array{};  // never counted for a dropped file
  server_only["hashes"] = json::object{};
  json::object optional = file_entry("mods/b.jar");
  optional["env"] = json::object{{"client", "optional"}};
  // A null "env" counts like a missing one: the file keeps the default "required".
  json::object null_env = file_entry("config/c.txt");
  null_env["env"] = nullptr;
  // Exactly kMaxPackFileSize, so the limit is inclusive; the refusal table tries 536'870'913. The
  // upper-case digits set below show that a checksum may use either letter case.
  json::object upper = file_entry("mods/a.jar", 536'870'912);
  upper["hashes"] = json::object{{"sha1", std::string(40, 'F')}, {"sha512", kSha512}};
  auto manifest = content::packs::parse_manifest(pack({upper, server_only, optional, null_env}));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->name, "Test Pack");
  EXPECT_EQ(manifest->minecraft, "1.20.1");
  EXPECT_EQ(manifest->loader, "fabric");
  EXPECT_EQ(manifest->loader_version, "0.15.0");
  ASSERT_EQ(manifest->files.size(), 3u);
  EXPECT_EQ(manifest->files[0].path, "mods/a.jar");
  EXPECT_EQ(manifest->files[0].file_size, 536'870'912u);
  EXPECT_EQ(manifest->files[1].client, "optional");
  EXPECT_EQ(manifest->files[2].client, "required");

  json::object vanilla = pack();
  // No loader among the dependencies means "vanilla" with no loader version at all, which differs
  // from a loader whose version is invalid.
  vanilla["dependencies"] = json::object{{"minecraft", "1.21"}};
  vanilla.erase("name");
  manifest = content::packs::parse_manifest(vanilla);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->loader, "vanilla");
  EXPECT_FALSE(manifest->loader_version);
  EXPECT_EQ(manifest->name, "导入的整合包");
}

// Every case starts from its own fresh pack with one valid file, so no change leaks into the next
// case.
TEST(PackManifest, RefusesEachFaultWithItsSentence) {
  // Returns a json::value and not an object, because the table also holds a manifest that is only
  // a string.
  auto with = [](auto change) {
    json::object manifest = pack({file_entry("mods/a.jar")});
    change(manifest);
    return json::value(manifest);
  };
  // The spelled-out reference return type matters: without it the lambda would return a copy and
  // the changes would never reach the manifest. It relies on with() having put one file in the
  // list.
  auto first_file = [](json::object& m) -> json::object& {
    return m["files"].as_array()[0].as_object();
  };
  const std::pair<json::value, std::string_view> cases[] = {
      {with([](auto& m) { m["formatVersion"] = 2; }), "仅支持 Minecraft MRPACK 格式版本 1。"},
      {with([](auto& m) { m["formatVersion"] = 1.0; }), "仅支持 Minecraft MRPACK 格式版本 1。"},
      {with([](auto& m) { m["game"] = "other"; }), "仅支持 Minecraft MRPACK 格式版本 1。"},
      {json::value("text"), "仅支持 Minecraft MRPACK 格式版本 1。"},
      {with([](auto& m) { m.erase("dependencies"); }), "整合包缺少依赖清单"},
      {with([](auto& m) { m["dependencies"] = json::object{}; }), "整合包缺少 Minecraft 版本"},
      {with([](auto& m) {
         m["dependencies"] = json::object{{"minecraft", "1 20"}};
       }),
       "整合包的 Minecraft 版本无效"},
      {with([](auto& m) { m["dependencies"].as_object()["quilt-loader"] = "0.1"; }),
       "整合包同时声明多个加载器，未自动猜测。"},
      {with([](auto& m) { m["dependencies"].as_object()["fabric-loader"] = 15; }),
       "加载器版本无效"},
      {with([](auto& m) { m["dependencies"].as_object()["fabric-api"] = "1"; }),
       "整合包要求暂未支持的组件：fabric-api。"},
      {with([](auto& m) { m["files"] = json::object{}; }), "整合包文件清单无效"},
      {with([&](auto& m) { first_file(m).erase("hashes"); }), "整合包文件清单无效"},
      {with([&](auto& m) { first_file(m)["fileSize"] = -1; }), "整合包文件清单无效"},
      {with([&](auto& m) { first_file(m)["path"] = "../x.jar"; }), kUnsafe},
      {with([&](auto& m) {
         first_file(m)["env"] = json::object{{"client", "maybe"}};
       }),
       "整合包客户端环境标记无效"},
      {with([&](auto& m) { first_file(m)["fileSize"] = 536'870'913; }),
       "整合包文件大小或下载地址数量无效"},
      {with([&](auto& m) { first_file(m)["downloads"] = json::array{}; }),
       "整合包文件大小或下载地址数量无效"},
      {with([&](auto& m) {
         // Eleven copies of an acceptable address, so only their number can be the reason. An
         // empty list is refused with the same sentence.
         first_file(m)["downloads"] =
             json::array(11, json::value("https://cdn.modrinth.com/data/a.jar"));
       }),
       "整合包文件大小或下载地址数量无效"},
      {with([&](auto& m) { first_file(m)["hashes"].as_object()["sha1"] = std::string(39, 'a'); }),
       "整合包文件缺少有效的 sha1 校验值"},
      {with([&](auto& m) { first_file(m)["hashes"].as_object()["sha512"] = "xyz"; }),
       "整合包文件缺少有效的 sha512 校验值"},
      {with(
           [&](auto& m) { first_file(m)["downloads"] = json::array{"https://example.com/a.jar"}; }),
       kNotAllowed},
  };
  // Several cases share a sentence, so the manifest is printed to tell which one failed.
  for (const auto& [manifest, sentence] : cases)
    EXPECT_EQ(refusal(manifest), sentence) << json::compact(manifest);
}

// Limits that one entry alone cannot break. The server-only "Mods/A.jar" still collides with
// "mods/a.jar", so duplicates are looked for before such files are left out, and without regard to
// letter case.
TEST(PackManifest, CountsPathsAndSizesAcrossTheWholeList) {
  json::object server_only = file_entry("Mods/A.jar");
  server_only["env"] = json::object{{"client", "unsupported"}};
  EXPECT_EQ(refusal(pack({file_entry("mods/a.jar"), server_only})), "整合包清单有重复的目标路径");
  // Letter case beyond ASCII counts too.
  EXPECT_EQ(refusal(pack({file_entry("config/Ärger.txt"), file_entry("config/ärger.txt")})),
            "整合包清单有重复的目标路径");

  // Exactly 16 GiB passes; one byte more does not.
  json::array at_limit;
  // 32 files of 536'870'912 bytes make 17'179'869'184, which is kMaxPackTotalSize. The numbered
  // names keep the duplicate check out of the way.
  for (int i = 0; i < 32; ++i) at_limit.push_back(file_entry("f" + std::to_string(i), 536'870'912));
  EXPECT_EQ(refusal(pack(at_limit)), "ok");
  at_limit.push_back(file_entry("last", 1));
  EXPECT_EQ(refusal(pack(at_limit)), "整合包文件总大小超过 16 GB");

  // All 10'001 entries share the path "x", yet the sentence about the count is expected, so the
  // count is checked before duplicates.
  json::array too_many(10'001, json::value(file_entry("x")));
  EXPECT_EQ(refusal(pack(too_many)), "整合包文件数量超过 1 万个");
}

// An empty sentence means the path is accepted. Reserved device names count as whole names with
// the extension ignored: "con.txt" is refused, but "console" and "com10.txt" pass. They also count
// for folders, as in "com0/x". The bytes C2 85 are the control character U+0085 in UTF-8, which a
// test for bytes below 0x20 would miss.
TEST(PackManifest, TargetPathRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mods/a.jar", ""},
      {"config/com10.txt", ""},
      {"saves/console/level.dat", ""},
      {"", kUnsafe},
      {"/mods/a.jar", kUnsafe},
      {"mods//a.jar", kUnsafe},
      {"mods/a.jar/", kUnsafe},
      {"mods/../a.jar", kUnsafe},
      {"./a.jar", kUnsafe},
      {"mods/a.", kUnsafe},
      {"mods/a ", kUnsafe},
      {"C:/a.jar", kUnsafe},
      {"mods\\a.jar", kUnsafe},
      {"mods/a\tb.jar", kUnsafe},
      {"mods/a\xC2\x85.jar", kUnsafe},
      {"mods/a?.jar", kUnsafe},
      {"mods/a|b", kUnsafe},
      {"config/con.txt", kReserved},
      {"mods/LPT1.jar", kReserved},
      {"com0/x", kReserved},
      {"Nul", kReserved},
  };
  for (const auto& [path, sentence] : cases) {
    auto checked = content::packs::pack_path(path);
    EXPECT_EQ(checked ? std::string_view() : std::string_view(checked.error()), sentence) << path;
  }
  EXPECT_EQ(content::packs::pack_path(std::string(1025, 'a')).error(), kUnsafe);
  // The explicit length keeps the NUL inside the view; built from the bare literal, it would end
  // after "a" and be a valid path.
  EXPECT_EQ(content::packs::pack_path(std::string_view("a\0b", 3)).error(), kUnsafe);
}

// Forbidden characters are removed, not replaced, and outer spaces are trimmed. A name with
// nothing left falls back to kDefaultPackName.
TEST(PackManifest, DisplayNames) {
  EXPECT_EQ(content::packs::nice_name("  My/Pack: <1>  "), "MyPack 1");
  EXPECT_EQ(content::packs::nice_name("\x01\x7F"), "导入的整合包");
  EXPECT_EQ(content::packs::nice_name(std::string(60, 'x')), std::string(48, 'x'));
  // The limit counts characters, not bytes: the three Chinese ones take nine bytes but use up
  // three of the 48, leaving room for 45 marks.
  EXPECT_EQ(content::packs::nice_name("整合包" + std::string(50, '!')),
            "整合包" + std::string(45, '!'));
}

// Host case, an explicit port 443 and a query are accepted. User details are refused even with an
// empty user name, and so is an empty fragment. A longer host that merely contains an accepted one
// does not match. Text that is no absolute address gets a different sentence from a proper address
// that is not allowed.
TEST(PackManifest, PackAddresses) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://cdn.modrinth.com/data/x/y.mrpack", ""},
      {"https://GitHub.com/o/r/releases/download/v1/p.mrpack", ""},
      {"https://github.com:443/o/r", ""},
      {"https://media.forgecdn.net/files/1/2/p.zip?x=1", ""},
      {"http://cdn.modrinth.com/a", kNotAllowed},
      {"https://user@github.com/a", kNotAllowed},
      {"https://:secret@github.com/a", kNotAllowed},
      {"https://github.com/a#", kNotAllowed},
      {"https://evil.github.com/a", kNotAllowed},
      {"https://github.com.evil.net/a", kNotAllowed},
      {"not a url", "整合包文件地址无效"},
      {"/relative/path", "整合包文件地址无效"},
  };
  for (const auto& [url, sentence] : cases) {
    auto checked = content::packs::pack_url(url);
    EXPECT_EQ(checked ? std::string_view() : std::string_view(checked.error()), sentence) << url;
  }
}

// The stream is a temporary, so the file is closed when the statement ends and can be read at
// once. Binary mode keeps "\r\n" as given.
void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A property list written by the system's own library for it, in both forms.
void write_property_list(const std::filesystem::path& path, std::string_view url, bool binary) {
  // Python's plistlib does the writing. Path, address and form travel as separate arguments, not
  // inside the script text, so they need no quoting.
  platform::SpawnRequest request;
  request.program = "python3";
  request.arguments = {"-c",
                       "import plistlib,sys\n"
                       "with open(sys.argv[1],'wb') as f:\n"
                       "  plistlib.dump({'URL': sys.argv[2]}, f, fmt=plistlib.FMT_BINARY if "
                       "sys.argv[3]=='1' else plistlib.FMT_XML)\n",
                       path.string(), std::string(url), binary ? "1" : "0"};
  auto child = platform::spawn(request);
  ASSERT_TRUE(child);
  // Waiting for the child also makes sure the file is complete before a test reads it.
  auto status = platform::reap(child->pid);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(PackManifest, LinkFilesInEveryForm) {
  test_support::TempDir dir;
  const auto root = dir.path();
  // The "&" is stored as an entity in the XML form, so that reader has to decode it to give back
  // this same address.
  const std::string url = "https://cdn.modrinth.com/data/p/versions/1/pack.mrpack?a=1&b=2";
  write(root / "shortcut.url", "[InternetShortcut]\r\n  URL=" + url + "  \r\nIconIndex=0\r\n");
  write_property_list(root / "xml.webloc", url, false);
  write_property_list(root / "binary.webloc", url, true);
  // Characters beyond ASCII make a binary property list store the string as UTF-16, a different
  // encoding from the one in binary.webloc.
  write_property_list(root / "unicode.webloc", "https://github.com/o/r/整合包", true);
  // The text starts with a UTF-8 byte order mark, which must not become part of the address.
  write(root / "plain.txt", "\xEF\xBB\xBF" + url + "\n");
  write(root / "plain-padded", "  \n" + url + "\n\n");
  for (const char* name : {"shortcut.url", "xml.webloc", "binary.webloc", "plain.txt"}) {
    auto found = content::packs::address(root / name);
    ASSERT_TRUE(found) << name << ": " << found.error();
    EXPECT_EQ(*found, url) << name;
  }
  EXPECT_EQ(content::packs::address(root / "unicode.webloc").value_or(""),
            "https://github.com/o/r/整合包");
  EXPECT_EQ(content::packs::address(root / "plain-padded").value_or(""), url);

  // The address stands in the first line, but the limit covers the whole file: the spaces alone
  // fill kMaxLinkFileSize and the line before them goes over it.
  write(root / "big.url", "URL=" + url + "\n" + std::string(65'536, ' '));
  EXPECT_EQ(content::packs::address(root / "big.url").error(), "整合包链接文件过大");
  write(root / "latin1.url", "URL=https://github.com/\xE9\n");
  EXPECT_EQ(content::packs::address(root / "latin1.url").error(), "链接文件不是 UTF-8 文本");
  // Begins like a binary property list but holds no usable one. The expected sentence is the one
  // for text, and 0xFF never occurs in UTF-8.
  std::string broken = "bplist00" + std::string(40, '\xFF');
  write(root / "broken.webloc", broken);
  EXPECT_EQ(content::packs::address(root / "broken.webloc").error(), "链接文件不是 UTF-8 文本");
  write(root / "foreign.url", "URL=https://example.com/pack.mrpack\n");
  EXPECT_EQ(content::packs::address(root / "foreign.url").error(), kNotAllowed);
  EXPECT_FALSE(content::packs::address(root / "missing.url"));
}

}  // namespace

namespace {

// Gives an error from either step, "absent" for an archive without a manifest, or the parsed JSON.
// The double dereference goes through the Result and then the optional.
std::string manifest_outcome(const std::filesystem::path& path) {
  auto archive = worlds::world_import::archive(path);
  if (!archive) return archive.error();
  auto manifest = content::packs::pack_json(*archive);
  if (!manifest) return manifest.error();
  return *manifest ? json::compact(**manifest) : "absent";
}

// A manifest inside a subfolder counts as absent, which is not an error at this level; the caller
// decides what that means for the drop.
TEST(PackManifest, ReadsOnlyTheRootManifestWithinItsCap) {
  test_support::TempDir dir;
  using test_support::write_zip;
  write_zip(dir / "ok.mrpack", {{"modrinth.index.json", R"({"formatVersion":1})"}});
  write_zip(dir / "nested.mrpack", {{"pack/modrinth.index.json", "{}"}, {"a.txt", "x"}});
  write_zip(dir / "broken.mrpack", {{"modrinth.index.json", "{\"formatVersion\":"}});
  // The spaces make 8 MiB and the brackets add two bytes. The content is a valid empty array, so
  // only its size can get it refused.
  write_zip(dir / "large.mrpack",
            {{"modrinth.index.json", "[" + std::string(8'388'608, ' ') + "]"}});
  EXPECT_EQ(manifest_outcome(dir / "ok.mrpack"), R"({"formatVersion":1})");
  EXPECT_EQ(manifest_outcome(dir / "nested.mrpack"), "absent");
  EXPECT_EQ(manifest_outcome(dir / "broken.mrpack"), "MRPACK 清单不是有效 JSON");
  EXPECT_EQ(manifest_outcome(dir / "large.mrpack"), "MRPACK 清单过大");
}

}  // namespace

}  // namespace content::packs
