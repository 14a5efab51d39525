/*
 * Inspects a file the player hands over, describes it, and remembers it under a token until it is
 * used, discarded or too old. Inspection classifies the file by extension and content, lists the
 * instances a JAR could go into, hashes the file and only then stores the record. Later steps look
 * the token up and take a snapshot, which copies the file and compares its hash with the stored
 * one, so what gets installed is what was inspected. The table of records is shared by the whole
 * process and guarded by its own lock.
 */
#include "core/content/packs/file_drop.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/file_hash.h"
#include "core/base/guarded.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/base/wall_clock.h"
#include "core/content/catalog/environment.h"
#include "core/content/catalog/inventory.h"
#include "core/content/folders/instance_content.h"
#include "core/content/packs/archive_entries.h"
#include "core/content/packs/file_drop_manifest.h"
#include "core/game/install/loader_installers.h"
#include "core/state/app_state.h"
#include "core/worlds/external_import/external_copy.h"
#include "core/worlds/world_import_archive.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace content::packs {
namespace {

constexpr std::string_view kInspectionInterrupted = "文件检查中断";
// A file comes dropped or chosen: the sentences say what happened to it,
// not how it came.
constexpr std::string_view kMissing = "找不到这个文件，它可能已被移动、改名或删除。";
constexpr std::string_view kNoPermission = "没有读取这个文件的权限。";
constexpr std::string_view kUnreadable = "无法读取这个文件。";
constexpr std::string_view kNotPlainFile = "请选择不超过 4 GB 的普通文件，不支持链接。";
constexpr std::string_view kUnsupportedKind =
    "支持拖入 JAR 模组、MRPACK、完整整合包 ZIP，以及整合包链接文件。";
constexpr std::string_view kJarTooLarge = "单个 JAR 不能超过 512 MB。";
constexpr std::string_view kInstallerOrGame =
    "这是加载器安装器或游戏核心，不是普通模组。请使用创建实例功能安装对应加载器。";
constexpr std::string_view kNoRootManifest = "MRPACK 缺少根目录 modrinth.index.json。";
constexpr std::string_view kAddressListPack =
    "这是 CurseForge 地址清单包，下载文件需要发行方 API "
    "密钥。当前可导入 MRPACK 或包含完整游戏文件的 ZIP；请从整合包作者处获取对应格式。";
constexpr std::string_view kEntryInvalid = "ZIP 条目无效";
constexpr std::string_view kZipSizeOverflow = "ZIP 大小溢出";
constexpr std::string_view kZipTooLarge = "ZIP 解压大小超过 16 GB 或包含超过 512 MB 的单个文件。";
constexpr std::string_view kNotFullGame =
    "未识别为完整游戏整合包。支持 MRPACK 或包含 versions "
    "核心目录的 ZIP；资源包、光影和存档请从实例管理导入。";
constexpr std::string_view kChecksumTooLarge = "文件超出导入大小限制";
constexpr std::string_view kTooManyPending = "待处理文件过多，请先完成或取消之前的导入。";
constexpr std::string_view kNoSourceName = "来源文件名无效";
constexpr std::string_view kSourceTooLarge = "来源文件大小超限";
constexpr std::string_view kTooManyTokens = "文件记录数量超限";

constexpr std::string_view kUnknownJarText =
    "尚未识别出加载器。请确认这是 Minecraft 模组，再选择实例；不会运行这个 JAR。";
constexpr std::string_view kJarText =
    "检测到 {} 模组，按加载器筛选实例；请同时核对模组支持的 Minecraft 版本。";
constexpr std::string_view kPackText =
    "Minecraft {} · {} · {} 个客户端文件，自动下载并校验后创建独立实例。";
constexpr std::string_view kZipText = "将检查完整游戏目录并复制为独立实例，保留原压缩包。";
constexpr std::string_view kAddressText = "将读取整合包链接并下载到启动器目录，然后自动安装。";

constexpr std::string_view kNoLoader = "此实例没有模组加载器";
constexpr std::string_view kQuitGameFirst = "请先保存并退出游戏";
constexpr std::string_view kLoaderMismatch = "加载器不匹配或版本信息不完整";

// These back the limits named in the sentences above: 4 × 1024³ for any file, 512 × 1024² for a
// JAR or a single ZIP entry, and 16 × 1024³ for a ZIP's unpacked total.
constexpr std::uint64_t kMaxDroppedBytes = 4'294'967'296;
constexpr std::uint64_t kMaxJarBytes = 536'870'912;
constexpr std::uint64_t kMaxZipTotal = 17'179'869'184;
constexpr std::uint64_t kMaxAddressListBytes = 2'097'152;
constexpr std::size_t kBlock = 65'536;

struct Marker {
  std::string_view entry;
  std::string_view loader;
};
// A JAR may carry several of these entries and then counts for several loaders. The order here is
// the order in which the loaders are shown.
constexpr std::array<Marker, 6> kLoaderMarkers = {{
    {"fabric.mod.json", "fabric"},
    {"quilt.mod.json", "quilt"},
    {"META-INF/mods.toml", "forge"},
    {"META-INF/neoforge.mods.toml", "neoforge"},
    {"mcmod.info", "forge"},
    {"optifine/Config.class", "forge"},
}};

// The pending drops of this process: never written anywhere.
struct PendingTable {
  base::Guarded<std::map<std::string, Source>> records;
};

PendingTable& pending() {
  // Built on the first call; C++ guarantees that this happens once even when threads race for it.
  static PendingTable table;
  return table;
}

bool expired(const Source& record, std::uint64_t now) {
  // If the clock was set back, the age is 0 instead of wrapping to a huge number: created at 100
  // and asked at 90, a record is still fresh.
  const std::uint64_t age = now > record.created_at ? now - record.created_at : 0;
  return age >= kPendingSeconds;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Gives null when the context can't be created or set up, so callers must test it before hashing.
Digest sha256_context() {
  Digest context(EVP_MD_CTX_new());
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
  return context;
}

// Ends the digest, so a context can be passed here once and takes no more data afterwards.
std::string finish(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  return base::hex_digest(digest, length);
}

// The extension of the last component, ASCII lower-cased; none for a name
// whose only dot is its first character.
std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // "a.tar.ZIP" gives "zip", while ".zip" gives none.
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  if (!base::utf8::valid(extension)) return {};
  return base::lower(extension);
}

// "(^|/)versions/[^/]+/[^/]+\.json$", by components.
bool version_file_name(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Only the last three parts count, so a pack may sit inside an outer folder: "My
  // Pack/versions/1.20/1.20.json" matches, "versions/1.20.json" does not.
  if (parts.size() < 3) return false;
  std::string_view file = parts[parts.size() - 1];
  std::string_view folder = parts[parts.size() - 2];
  // ".json" is five characters long, so the size test asks for at least one character before it.
  return parts[parts.size() - 3] == "versions" && !folder.empty() && file.size() > 5 &&
         file.ends_with(".json");
}

// A .zip of the kind whose files are only listed by project and file ids.
bool address_list_pack(const worlds::world_import::Archive& archive) {
  // A missing, unreadable or unparsable manifest just means "not this kind"; the caller then goes
  // on to its next test. The read stops at 2 MiB.
  std::optional<std::uint64_t> index = find_entry(archive, "manifest.json");
  if (!index) return false;
  Result<std::string> text = read_entry_bytes(archive, *index, kMaxAddressListBytes);
  if (!text) return false;
  Result<json::value> value = base::parse_tolerant(*text);
  if (!value || !value->is_object()) return false;
  const json::object& object = value->get_object();
  const json::value* type = object.if_contains("manifestType");
  const json::value* files = object.if_contains("files");
  return type && type->is_string() && type->get_string() == "minecraftModpack" && files &&
         files->is_array() && !files->get_array().empty();
}

// Runs through the entries by their declared sizes without unpacking anything. It doesn't stop at
// the first version file, because the size limits apply to the entries after it too.
Result<void> full_game_zip(const worlds::world_import::Archive& archive) {
  const std::uint64_t count = archive.entry_count();
  bool found = false;
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    std::optional<worlds::world_import::Entry> entry =
        worlds::world_import::read_entry(archive, index);
    if (!entry) return fail(std::string(kEntryInvalid));
    KS_TRY_ASSIGN(std::string name, worlds::world_import::entry_name(*entry));
    if (version_file_name(name)) found = true;
    // An unsigned sum that comes out smaller than before has wrapped around. This must be tested
    // before the total is updated, or a wrapped total could slip under the limit.
    if (total + entry->size < total) return fail(std::string(kZipSizeOverflow));
    total += entry->size;
    if (total > kMaxZipTotal || entry->size > kMaxJarBytes) return fail(std::string(kZipTooLarge));
  }
  if (!found) return fail(std::string(kNotFullGame));
  return {};
}

// The loaders by the names players know them by ("Fabric", not "fabric").
std::vector<std::string> loader_names(const std::vector<std::string>& loaders) {
  std::vector<std::string> names;
  for (const std::string& loader : loaders) names.push_back(game::install::label(loader));
  return names;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// What the dropped file is, with its name and description.
struct Classified {
  std::string kind;
  std::string name;
  std::string description;
  // Filled for JARs only; for other kinds the loaders stay empty.
  JarKind jar;
  std::string pack_version;
  std::string loader_version;
  std::vector<std::string> copied_folders;
  std::uint64_t copied_files = 0;
};

// What the pack's override folders hold, as the install copies them: the
// first folder (or file) name below "overrides/" and "client-overrides/",
// and how many files in all. An entry the install would refuse is left to
// the install to say so.
void count_overrides(const worlds::world_import::Archive& archive, Classified& out) {
  // The set drops repeated names and hands them back sorted.
  std::set<std::string> folders;
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t index = 0; index < count; ++index) {
    std::optional<worlds::world_import::Entry> entry =
        worlds::world_import::read_entry(archive, index);
    if (!entry) continue;
    Result<std::string> name = worlds::world_import::entry_name(*entry);
    if (!name) continue;
    std::string_view rest;
    for (std::string_view root : {"overrides/", "client-overrides/"})
      if (name->starts_with(root)) rest = std::string_view(*name).substr(root.size());
    // Skips entries outside both roots, the roots themselves and folder entries, so only files are
    // counted.
    if (rest.empty() || rest.ends_with('/')) continue;
    ++out.copied_files;
    // "overrides/config/a.toml" adds "config" and "overrides/options.txt" adds "options.txt". Once
    // the set is full no further names are taken, but the file count above goes on.
    if (folders.size() < kMaxCopiedFolders) folders.emplace(rest.substr(0, rest.find('/')));
  }
  out.copied_folders.assign(folders.begin(), folders.end());
}

// The extension picks the branch and the content then has to bear it out. The given name is kept,
// except that a pack with a manifest shows the manifest's own name.
Result<Classified> classify(const fs::path& path, std::uint64_t size, std::string name) {
  const std::string extension = extension_of(path);
  Classified out;
  out.name = std::move(name);
  if (extension == "jar") {
    // Tested before the archive is opened, so an oversized JAR costs no parsing.
    if (size > kMaxJarBytes) return fail(std::string(kJarTooLarge));
    KS_TRY_ASSIGN(out.jar, jar_kind(path));
    out.kind = "jar";
    out.description = out.jar.unknown
                          ? std::string(kUnknownJarText)
                          : base::fill(kJarText, {join(loader_names(out.jar.loaders), " / ")});
    return out;
  }
  if (extension == "mrpack" || extension == "zip") {
    KS_TRY_ASSIGN(worlds::world_import::Archive archive, worlds::world_import::archive(path));
    KS_TRY_ASSIGN(std::optional<json::value> manifest_json, pack_json(archive));
    // The manifest decides, not the extension: a .zip with a pack manifest is handled as an MRPACK
    // too.
    if (manifest_json) {
      KS_TRY_ASSIGN(Manifest manifest, parse_manifest(*manifest_json));
      out.kind = "mrpack";
      out.name = manifest.name;
      out.pack_version = manifest.version;
      out.loader_version = manifest.loader_version.value_or("");
      count_overrides(archive, out);
      out.description =
          base::fill(kPackText, {manifest.minecraft, game::install::label(manifest.loader),
                                 std::to_string(manifest.files.size())});
      return out;
    }
    if (extension == "mrpack") return fail(std::string(kNoRootManifest));
    // Comes before the full game test, which would otherwise answer such a pack with a more
    // general sentence.
    if (address_list_pack(archive)) return fail(std::string(kAddressListPack));
    KS_TRY(full_game_zip(archive));
    out.kind = "zip";
    out.description = std::string(kZipText);
    return out;
  }
  if (extension == "url" || extension == "webloc" || extension == "txt") {
    // Called only to learn whether an address can be read; the value itself is not kept here.
    KS_TRY(address(path));
    out.kind = "address";
    out.description = std::string(kAddressText);
    return out;
  }
  return fail(std::string(kUnsupportedKind));
}

Result<void> store(const std::string& token, Source record) {
  auto table = pending().records.lock();
  if (!table) return fail(std::string(kTableUnusable));
  const std::uint64_t now = base::seconds();
  // Old records are cleared before the count is tested, so that forgotten drops don't block new
  // ones.
  std::erase_if(**table, [now](const auto& item) { return expired(item.second, now); });
  if ((*table)->size() >= kMaxPendingDrops) return fail(std::string(kTooManyPending));
  (**table)[token] = std::move(record);
  return {};
}

}  // namespace

void to_json(json::value& out, const Target& target) {
  json::object object;
  object["id"] = target.id;
  object["name"] = target.name;
  object["loader"] = target.loader;
  object["version"] = target.version;
  object["compatible"] = target.compatible;
  object["reason"] = target.reason;
  out = std::move(object);
}

void to_json(json::value& out, const Inspection& inspection) {
  json::object object;
  object["token"] = inspection.token;
  object["kind"] = inspection.kind;
  object["name"] = inspection.name;
  object["description"] = inspection.description;
  object["unknown_jar"] = inspection.unknown_jar;
  // Present for every kind; for anything but a JAR the list is empty.
  json::array targets;
  for (const Target& target : inspection.targets) {
    json::value item;
    to_json(item, target);
    targets.push_back(std::move(item));
  }
  object["targets"] = std::move(targets);
  // After the members every answer has: what a mod JAR says of itself.
  if (inspection.kind == "jar") {
    json::array ids;
    for (const std::string& id : inspection.mod_ids) ids.emplace_back(id);
    object["mod_ids"] = std::move(ids);
    object["mod_version"] = inspection.mod_version;
  }
  // And what a modpack says of itself.
  if (inspection.kind == "mrpack") {
    object["pack_version"] = inspection.pack_version;
    object["loader_version"] = inspection.loader_version;
    json::array folders;
    for (const std::string& folder : inspection.copied_folders) folders.emplace_back(folder);
    object["copied_folders"] = std::move(folders);
    object["copied_files"] = inspection.copied_files;
  }
  out = std::move(object);
}

Result<JarKind> jar_kind(const fs::path& path) {
  KS_TRY_ASSIGN(worlds::world_import::Archive archive, worlds::world_import::archive(path));
  // Either entry refuses the JAR outright, even if it also carries loader markers, so this test
  // stands before the marker loop.
  if (find_entry(archive, "install_profile.json") ||
      find_entry(archive, "net/minecraft/client/main/Main.class"))
    return fail(std::string(kInstallerOrGame));
  JarKind kind;
  for (const Marker& marker : kLoaderMarkers) {
    if (!find_entry(archive, marker.entry)) continue;
    // Several markers name the same loader: a JAR with both META-INF/mods.toml and mcmod.info
    // lists "forge" once.
    if (std::find(kind.loaders.begin(), kind.loaders.end(), marker.loader) == kind.loaders.end())
      kind.loaders.emplace_back(marker.loader);
  }
  // No marker is not an error: the JAR is passed on as unknown and left for the player to confirm.
  kind.unknown = kind.loaders.empty();
  return kind;
}

// One shared loader is enough. A Fabric JAR also fits a Quilt instance, but a JAR marked only for
// Quilt doesn't fit a Fabric one. An empty JAR list fits everything, which is how unknown JARs get
// past this test.
bool compatible(const std::vector<std::string>& jar_loaders,
                const std::vector<std::string>& instance_loaders) {
  if (jar_loaders.empty()) return true;
  auto holds = [&](std::string_view name) {
    return std::find(instance_loaders.begin(), instance_loaders.end(), name) !=
           instance_loaders.end();
  };
  for (const std::string& id : jar_loaders)
    if (holds(id) || (id == "fabric" && holds("quilt"))) return true;
  return false;
}

Result<std::vector<Target>> targets(state::AppState& state,
                                    const std::vector<std::string>& jar_loaders) {
  // The instances are copied under the lock and the lock is released before the loop, since the
  // loop calls back into the state for each of them.
  std::vector<state::Instance> instances;
  {
    auto database = state.database.lock();
    if (!database) return fail(std::string(worlds::external_import::kInstancesUnavailable));
    instances = (*database)->instances;
  }
  std::vector<Target> out;
  out.reserve(instances.size());
  for (const state::Instance& instance : instances) {
    Target target{instance.id, instance.name, instance.loader, instance.version, false, {}};
    Result<content::catalog::Environment> environment =
        content::catalog::environment(state, instance.id);
    // Starts as true so that a table that can't be locked counts as running, and the instance is
    // then not offered.
    bool running = true;
    if (auto games = state.running_games.lock()) running = (*games)->contains(instance.id);
    if (environment) target.version = environment->game_version;
    const bool built = environment.has_value();
    // The reasons have an order: a missing loader is named first, even for a running game, then
    // the running game, then a mismatch or an environment that couldn't be determined.
    if (built && environment->loaders.empty()) {
      target.reason = std::string(kNoLoader);
    } else if (built && compatible(jar_loaders, environment->loaders) && !running) {
      target.compatible = true;
    } else {
      target.reason = std::string(running ? kQuitGameFirst : kLoaderMismatch);
    }
    out.push_back(std::move(target));
  }
  return out;
}

// Hashes the file in blocks, so memory use doesn't grow with its size. The result is what
// snapshot() later compares its own digest with.
Result<std::string> checksum(const fs::path& path) {
  platform::FileDescriptor file(
      platform::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file.valid()) return fail(base::last_os_error());
  Digest context = sha256_context();
  if (!context) return fail("SHA-256 unavailable");
  std::vector<char> block(kBlock);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t got =
        platform::retry_on_eintr([&] { return ::read(file.get(), block.data(), kBlock); });
    if (got < 0) return fail(base::last_os_error());
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Counted while reading, because the file may have grown since its size was asked for.
    if (total > kMaxDroppedBytes) return fail(std::string(kChecksumTooLarge));
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
  }
  return finish(context.get());
}

namespace {

// Why a file could not be read, in the player's words.
std::string_view unreadable(std::error_code error) {
  // Both codes can stand for a denied access, so they share one sentence.
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    return kNoPermission;
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
    return kMissing;
  return kUnreadable;
}

}  // namespace

Result<Inspection> inspect(state::AppState& state, const std::string& path_text) {
  const fs::path path(path_text);
  std::error_code error;
  // Looks at the path itself without following a link, so a link fails the regular file test below
  // even when its target is a plain file.
  fs::file_status status = fs::symlink_status(path, error);
  // The two "not there" codes are let through here, because the existence test below answers them
  // with its own sentence.
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
    return fail(std::string(unreadable(error)));
  if (!fs::exists(status)) return fail(std::string(kMissing));
  if (!fs::is_regular_file(status)) return fail(std::string(kNotPlainFile));
  // Read before it is looked into: a file that can't be opened says so.
  if (platform::FileDescriptor file(
          platform::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
      !file.valid())
    return fail(std::string(unreadable(std::error_code(errno, std::generic_category()))));
  const std::uint64_t size = fs::file_size(path, error);
  if (error) return fail(std::string(unreadable(error)));
  if (size > kMaxDroppedBytes) return fail(std::string(kNotPlainFile));
  const std::string name = path.filename().string();
  if (name.empty() || !base::utf8::valid(name)) return fail(std::string(folders::kBadName));

  // From here on the content is examined. A failure in any step leaves no record behind, because
  // storing comes last.
  KS_TRY_ASSIGN(Classified classified, classify(path, size, name));
  Inspection inspection;
  inspection.token = base::new_uuid_v4();
  inspection.kind = classified.kind;
  inspection.name = classified.name;
  inspection.description = classified.description;
  inspection.unknown_jar = classified.kind == "jar" && classified.jar.unknown;
  inspection.pack_version = classified.pack_version;
  inspection.loader_version = classified.loader_version;
  inspection.copied_folders = classified.copied_folders;
  inspection.copied_files = classified.copied_files;
  if (classified.kind == "jar") {
    // Targets and mod metadata are gathered for JARs only; the other kinds don't go into an
    // existing instance here.
    KS_TRY_ASSIGN(inspection.targets, targets(state, classified.jar.loaders));
    content::catalog::LocalMod metadata = content::catalog::jar_metadata(path);
    inspection.mod_ids = std::move(metadata.ids);
    inspection.mod_version = std::move(metadata.version);
  }
  // Covers the whole file, and the digest goes into the record but not into the answer.
  KS_TRY_ASSIGN(std::string digest, checksum(path));

  // Filled by position, so this list must follow the order of the members of Source.
  Source record{path_text,
                std::move(digest),
                classified.kind,
                classified.name,
                classified.jar.loaders,
                base::seconds(),
                inspection.unknown_jar};
  // The table can be full or unusable. Then the whole inspection fails, and the caller gets no
  // token that would lead nowhere.
  KS_TRY(store(inspection.token, std::move(record)));
  return inspection;
}

boost::asio::awaitable<Result<Inspection>> drop_inspect(state::AppState& state, std::string path) {
  // The path is moved into the work item, while the state is only referenced and must outlive the
  // awaited call.
  auto work = [&state, path = std::move(path)]() -> Result<Inspection> {
    try {
      return inspect(state, path);
    } catch (...) {
      return fail(std::string(kInspectionInterrupted));
    }
  };
  co_return co_await base::blocking(std::move(work));
}

Result<void> drop_discard(std::vector<std::string> tokens) {
  if (tokens.size() > kMaxDiscardTokens) return fail(std::string(kTooManyTokens));
  auto table = pending().records.lock();
  if (!table) return fail(std::string(kTableUnusable));
  // Erasing a token that isn't there does nothing, so discarding twice or after expiry still
  // succeeds.
  for (const std::string& token : tokens) (*table)->erase(token);
  return {};
}

// Gives a copy, which stays usable after the lock is released. The record remains in the table, so
// the same token can be looked up again until it expires or is discarded. Unknown and expired
// tokens get the same answer.
Result<Source> source(std::string_view token) {
  auto table = pending().records.lock();
  if (!table) return fail(std::string(kTableUnusable));
  auto found = (*table)->find(std::string(token));
  if (found == (*table)->end() || expired(found->second, base::seconds()))
    return fail(std::string(kRecordExpired));
  return found->second;
}

// Copies the recorded file into the folder under its own name and returns the copy's path. The
// caller owns the folder and its removal: a copy with the wrong hash is deleted here, but a read
// or write error or a cancel can leave a partial one.
Result<fs::path> snapshot(const base::CancelFlag& cancel, const Source& record,
                          const fs::path& folder) {
  const fs::path name = fs::path(record.path).filename();
  // These names would point at the folder itself or its parent instead of a file in it.
  if (name.empty() || name == "." || name == "..") return fail(std::string(kNoSourceName));
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(base::fs_error_text(error));
  platform::FileDescriptor in(
      platform::retry_on_eintr([&] { return ::open(record.path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!in.valid()) return fail(base::last_os_error());
  const fs::path target = folder / name;
  platform::FileDescriptor out(platform::retry_on_eintr([&] {
    // O_EXCL and O_NOFOLLOW make this fail if the name is already taken, by a file or by a link.
    // Two sources with the same file name therefore can't share one folder.
    return ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }));
  if (!out.valid()) return fail(base::last_os_error());
  Digest context = sha256_context();
  if (!context) return fail("SHA-256 unavailable");
  std::vector<char> block(kBlock);
  std::uint64_t total = 0;
  for (;;) {
    // Asked before each block, so a cancel takes effect within 64 KiB of copying. A null flag
    // means that the copy can't be cancelled.
    if (cancel && cancel->load()) return fail(std::string(kPackCancelled));
    ssize_t got = platform::retry_on_eintr([&] { return ::read(in.get(), block.data(), kBlock); });
    if (got < 0) return fail(base::last_os_error());
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > kMaxDroppedBytes) return fail(std::string(kSourceTooLarge));
    // The digest is fed from the same buffer that is written, so it describes the copy. Hashing
    // the source in a separate pass would miss a change made between the two.
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
    if (!platform::write_all(out.get(), {block.data(), static_cast<std::size_t>(got)}))
      return fail(base::last_os_error());
  }
  // Flushing and closing can both report late write errors, so they come before the copy is
  // accepted.
  if (::fsync(out.get()) != 0) return fail(base::last_os_error());
  if (!out.close()) return fail(base::last_os_error());
  // A difference means that the source no longer holds the bytes seen by the inspection.
  if (finish(context.get()) != record.checksum) {
    fs::remove(target, error);
    return fail(std::string(kSourceChanged));
  }
  return target;
}

#ifdef KESTROVE_TESTING
void clear_pending_drops() {
  if (auto table = pending().records.lock()) (*table)->clear();
}

std::size_t pending_drop_count() {
  auto table = pending().records.lock();
  // A table that can't be locked counts as 0, the same as an empty one.
  return table ? (*table)->size() : 0;
}
#endif

}  // namespace content::packs
