#pragma once
// Files the player drops on the window: what a dropped file is (a mod JAR, a
// pack archive, a ZIP of a whole game folder or a link to a pack), the
// pending records kept for a short while under a token until the player
// confirms, and the verified copy an install makes of the dropped file.
// Dropped files are read, hashed and copied, never run, moved or changed.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/app_state.h"

namespace state {
class AppState;
}

namespace content::packs {

inline constexpr std::string_view kRecordExpired = "文件检查已过期，请重新拖入。";
inline constexpr std::string_view kTableUnusable = "导入记录不可用";
inline constexpr std::string_view kSourceChanged = "检查后来源文件发生变化，请重新拖入。";
inline constexpr std::string_view kPackCancelled = "已取消整合包安装";

inline constexpr std::size_t kMaxPendingDrops = 64;
inline constexpr std::uint64_t kPendingSeconds = 900;
inline constexpr std::size_t kMaxDiscardTokens = 30;

// One pending dropped file.
struct Source {
  std::string path;
  std::string checksum;  // SHA-256 at inspection, lower-case hexadecimal
  std::string kind;      // "jar", "mrpack", "zip" or "address"
  std::string name;
  std::vector<std::string> loaders;
  std::uint64_t created_at = 0;
  bool unknown_jar = false;
};

// One instance offered for a dropped JAR.
struct Target {
  std::string id;
  std::string name;
  std::string loader;
  std::string version;
  bool compatible = false;
  std::string reason;
};

struct Inspection {
  std::string token;
  std::string kind;
  std::string name;
  std::string description;
  bool unknown_jar = false;
  std::vector<Target> targets;
  // A mod JAR's ids and version from its loader metadata, so that a page can
  // tell the same mod already in an instance.
  std::vector<std::string> mod_ids;
  std::string mod_version;
  // A modpack's own version, its loader's version and what its override
  // folders will copy into the new instance (the top folders, at most
  // `kMaxCopiedFolders` of them, and the count of files).
  std::string pack_version;
  std::string loader_version;
  std::vector<std::string> copied_folders;
  std::uint64_t copied_files = 0;
};

inline constexpr std::size_t kMaxCopiedFolders = 12;

void to_json(json::value& out, const Target& target);
void to_json(json::value& out, const Inspection& inspection);

struct JarKind {
  std::vector<std::string> loaders;
  bool unknown = false;
};

// The loader markers of a JAR; installers and game JARs are refused.
Result<JarKind> jar_kind(const std::filesystem::path& path);

// True when a JAR with these loader ids may go into an instance with these
// catalogue loader names.
bool compatible(const std::vector<std::string>& jar_loaders,
                const std::vector<std::string>& instance_loaders);

// Every instance, each with whether a JAR with these loader ids fits it now.
Result<std::vector<Target>> targets(state::AppState& state,
                                    const std::vector<std::string>& jar_loaders);

// SHA-256 of a file, streamed, as lower-case hexadecimal.
Result<std::string> checksum(const std::filesystem::path& path);

// Inspects and records a dropped file. Blocks: runs on the blocking pool.
Result<Inspection> inspect(state::AppState& state, const std::string& path);

// The commands.
boost::asio::awaitable<Result<Inspection>> drop_inspect(state::AppState& state, std::string path);
Result<void> drop_discard(std::vector<std::string> tokens);

// A copy of the pending record of `token`; the record stays.
Result<Source> source(std::string_view token);

// A copy of the dropped file inside `folder` (never replacing a file there)
// whose content still has the inspected checksum. Blocks.
Result<std::filesystem::path> snapshot(const base::CancelFlag& cancel, const Source& source,
                                       const std::filesystem::path& folder);

#ifdef KESTROVE_TESTING
void clear_pending_drops();
std::size_t pending_drop_count();
#endif

}  // namespace content::packs
