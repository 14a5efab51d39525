/*
 * Turns one save into a server folder that is ready to launch, as a chain of steps that each
 * return a Result and stop at the first failure. prepare_server drives it: server_folder_key names
 * the folder, ensure_server_world fills it once through copy_world on a blocking task, and
 * find_server_download reads two JSON documents to learn the jar's address, digest, size and Java
 * version. The heap, port and settings come last. The save is locked before its copy starts. A
 * finished world folder outlives later failures, so another attempt with the same instance, save
 * and version reuses it.
 */
#include "core/multiplayer/dedicated_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/uuid.h"
#include "core/game/java/java_runtimes.h"
#include "core/net/downloads.h"
#include "core/net/http_transport.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "core/worlds/file_copy.h"
#include "core/worlds/save_lookup.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace multiplayer {
namespace {

// Stands when the version document gives no usable javaVersion.majorVersion.
constexpr std::uint64_t kDefaultJavaMajor = 8;

Result<void> create_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(base::fs_error_text(error));
  return {};
}

// A save name is one plain component of the saves folder.
bool single_component(std::string_view name) {
  // The explicit length 2 makes the NUL part of the search set; built from the bare literal, the
  // view would end at the slash and let a name with an embedded NUL through.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Follows the keys one level at a time and gives null at the first one missing. The result points
// into `value`, so it is valid only while that document lives.
const json::value* at_path(const json::value& value, std::initializer_list<std::string_view> keys) {
  const json::value* current = &value;
  for (std::string_view key : keys)
    if (!(current = json::member(*current, key))) return nullptr;
  return current;
}

// A free loopback port, as the system hands one out.
Result<std::uint16_t> free_port() {
  platform::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail(base::last_os_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to choose; getsockname then reads the choice back in network byte
  // order, which ntohs turns round.
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 1) != 0)
    return fail(base::last_os_error());
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(base::last_os_error());
  return ntohs(address.sin_port);
}

// The server folder's world: reused when there, else a copy of the save
// under a temporary name that becomes "world" once complete.
asio::awaitable<Result<void>> ensure_server_world(const fs::path& save, const fs::path& folder,
                                                  base::CancelFlag cancel) {
  std::error_code error;
  const fs::path world = folder / kServerWorld;
  // symlink_status does not follow links, so even a dangling link called "world" counts as present
  // and is left alone.
  if (fs::exists(fs::symlink_status(world, error))) co_return Result<void>{};
  const fs::path copy = folder / (std::string(kWorldCopyPrefix) + base::new_uuid_v4());
  Result<void> copied;
  try {
    // The work owns copies of both paths, and its copy of the flag still sees a cancel raised
    // while it runs.
    auto work = [save, copy, cancel] { return copy_world(save, copy, cancel); };
    copied = co_await base::blocking(std::move(work));
  } catch (...) {
    // An exception becomes an ordinary failure here, so the clean-up below runs for it too.
    copied = fail(std::string(kWorldCopyInterrupted));
  }
  if (!copied) {
    // The partial copy is only ever a temporary; the save itself is untouched.
    fs::remove_all(copy, error);
    co_return copied;
  }
  // Both names lie in the same folder, so this is a plain rename and not a second copy. Only a
  // complete copy gets this name, which is why the check at the top can trust mere presence.
  fs::rename(copy, world, error);
  if (error) {
    // A separate code keeps the rename's error intact for the message.
    std::error_code ignored;
    fs::remove_all(copy, ignored);
    co_return fail(base::fs_error_text(error));
  }
  co_return Result<void>{};
}

struct ServerDownload {
  std::string url;
  std::string sha1;
  std::uint64_t size = 0;  // 0: not told
  std::uint64_t java_major = kDefaultJavaMajor;
};

asio::awaitable<Result<ServerDownload>> find_server_download(const net::Client& client,
                                                             const std::string& version) {
  const std::string manifest_url =
      "https://" + std::string(net::kGameMetadataHost) + std::string(kManifestPath);
  KS_CO_TRY_ASSIGN(json::value manifest, co_await net::get_json(client, manifest_url));
  const json::array* versions = json::array_member(manifest, "versions");
  if (!versions) co_return fail(std::string(kManifestInvalid));
  const json::value* entry = nullptr;
  for (const json::value& candidate : *versions) {
    // An entry without a text id yields an empty optional, which never equals the wanted version,
    // so it is passed over.
    if (json::text_member(candidate, "id") == std::optional<std::string_view>(version)) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) co_return fail(std::string(kServerVersionNotFound));
  auto version_url = json::text_member(*entry, "url");
  if (!version_url) co_return fail(std::string(kVersionMetadataMissing));

  KS_CO_TRY_ASSIGN(json::value document, co_await net::get_json(client, std::string(*version_url)));
  const json::value* url = at_path(document, {"downloads", "server", "url"});
  if (!url || !url->is_string()) co_return fail(std::string(kNoOfficialServer));
  const json::value* sha1 = at_path(document, {"downloads", "server", "sha1"});
  if (!sha1 || !sha1->is_string()) co_return fail(std::string(kServerSha1Missing));
  ServerDownload download{std::string(url->get_string()), std::string(sha1->get_string())};
  download.sha1 = base::lower(download.sha1);
  if (const json::value* size = at_path(document, {"downloads", "server", "size"}))
    download.size = json::as_uint(*size).value_or(0);
  if (const json::value* major = at_path(document, {"javaVersion", "majorVersion"})) {
    // The JSON parser stores a non-negative integer as int64 when it fits and as uint64 only above
    // that, so both kinds are read: 17 arrives as int64 and is taken, while -1 leaves the default
    // of 8.
    if (major->is_uint64()) download.java_major = major->get_uint64();
    if (major->is_int64() && major->get_int64() >= 0)
      download.java_major = static_cast<std::uint64_t>(major->get_int64());
  }
  co_return download;
}

}  // namespace

std::string server_folder_key(std::string_view instance_id, std::string_view world,
                              std::string_view version) {
  // The newlines keep neighbouring parts apart: without them "ab" + "c" and "a" + "bc" would share
  // a key. Changing this text or the length gives every existing folder a new name, so worlds
  // already copied would no longer be found.
  std::string text(instance_id);
  text += '\n';
  text += world;
  text += '\n';
  text += version;
  return base::sha256_hex(text).substr(0, 24);
}

Result<void> copy_world(const fs::path& source, const fs::path& target,
                        const base::CancelFlag& cancel) {
  KS_TRY(create_folder(target));
  std::error_code error;
  std::vector<worlds::Item> files;
  fs::recursive_directory_iterator walk(source, error);
  if (error) return fail(base::fs_error_text(error));
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) return fail(base::fs_error_text(error));
    if (cancel && cancel->load()) return fail(std::string(kWorldCopyCancelled));
    const fs::path& path = walk->path();
    // Looks at the entry itself, not at what a link points to. The link test precedes the
    // session.lock skip, so a linked session.lock is refused as well.
    const fs::file_status status = walk->symlink_status(error);
    if (error) return fail(base::fs_error_text(error));
    if (fs::is_symlink(status)) return fail(std::string(kWorldHasLink));
    const bool folder = fs::is_directory(status);
    if (path.filename() == "session.lock") {
      // Without this the walk would enter the skipped folder and list files whose parent was never
      // made in the target.
      if (folder) walk.disable_recursion_pending();
      continue;
    }
    // With source "saves/A", the entry "saves/A/region/x" lands at "region/x" under the target.
    // The walk gives a folder before its contents, so the parent already exists.
    const fs::path destination = target / fs::relative(path, source, error);
    if (error) return fail(base::fs_error_text(error));
    if (folder) {
      fs::create_directory(destination, error);
      if (error) return fail(base::fs_error_text(error));
    } else if (fs::is_regular_file(status)) {
      files.push_back({path, destination});
    }
  }
  // A failed increment can end the walk by turning the iterator into the end, so the check inside
  // the loop would not see that error.
  if (error) return fail(base::fs_error_text(error));
  auto copied = worlds::copy_all(files, cancel, {});
  // Any failure once the flag is set is reported as a cancellation.
  if (!copied && cancel && cancel->load()) return fail(std::string(kWorldCopyCancelled));
  return copied;
}

std::uint32_t server_heap_mb(std::uint32_t memory_mb, const process::Memory& memory) {
  if (memory_mb == 0) return process::allocation(memory, false);
  // The values are unsigned, so the comparison prevents a wrap when less than the headroom is
  // free. With 16384 total and 6000 available, the cap is min(8192, 4464) = 4464: a request for
  // 6000 gets 4464, one for 2048 stays. With 1200 available the difference counts as 0 and the cap
  // rises to 512.
  const std::uint64_t free_beyond_headroom =
      memory.available_mb > kHeapHeadroomMb ? memory.available_mb - kHeapHeadroomMb : 0;
  const std::uint64_t cap = std::clamp<std::uint64_t>(
      std::min(memory.total_mb / 2, free_beyond_headroom), kMinServerHeapMb, kMaxServerHeapMb);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(memory_mb, cap));
}

std::string server_properties(const StartRequest& request, std::uint16_t port) {
  const std::string online = request.offline_identity ? "false" : "true";
  std::string text;
  text += "server-ip=";
  // Only "direct" listens on all IPv4 interfaces; any other network value keeps the server on
  // loopback.
  text += request.network == "direct" ? "0.0.0.0" : "127.0.0.1";
  text += "\nserver-port=" + std::to_string(port);
  // Must stay equal to kServerWorld, the folder ensure_server_world creates.
  text += "\nlevel-name=world";
  text += "\nmax-players=" + std::to_string(request.max_players);
  text += "\nonline-mode=" + online;
  text += "\nenforce-secure-profile=" + online;
  text +=
      "\nview-distance=8\nsimulation-distance=6\nspawn-protection=16\nenable-rcon=false\n"
      "enable-query=false\nmotd=Vantlock\n";
  return text;
}

// The report, state, instance and request are held by reference across suspensions, so the caller
// must keep them alive until the coroutine finishes.
asio::awaitable<Result<PreparedServer>> prepare_server(
    const jobs::Reporter& report, state::AppState& state, const state::Instance& instance,
    const StartRequest& request, std::string version, base::CancelFlag cancel) {
  if (!request.world) co_return fail(std::string(kChooseWorld));
  const std::string& world = *request.world;
  if (!single_component(world)) co_return fail(std::string(worlds::kBadSaveName));
  KS_CO_TRY_ASSIGN(fs::path save, base::safe_relative(instance.game_dir, "saves/" + world));
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(save / "level.dat", error)))
    co_return fail(std::string(kNotAJavaSave));

  PreparedServer server;
  // Taken before the copy, and stored in the result so that it travels to the caller with it.
  KS_CO_TRY_ASSIGN(server.save_lock, worlds::editable(state, instance.id, save));

  server.folder =
      state.data_dir() / "multiplayer" / "servers" / server_folder_key(instance.id, world, version);
  KS_CO_TRY(create_folder(server.folder));
  KS_CO_TRY(co_await ensure_server_world(save, server.folder, cancel));

  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  KS_CO_TRY_ASSIGN(ServerDownload download, co_await find_server_download(client, version));
  const fs::path jars = state.data_dir() / "cache" / "servers";
  KS_CO_TRY(create_folder(jars));
  // The jar is cached by version alone, so server folders of the same version share it. The
  // version has been found in the manifest by this point.
  KS_CO_TRY_ASSIGN(server.jar, base::safe_relative(jars, version + ".jar"));
  if (download.size > 0) report.add_bytes_total(download.size);
  // Capturing `report` by reference is sound because the download is awaited here. When the size
  // is unknown no callback is passed, so bytes done are not counted against a total that was never
  // added.
  net::OnBytes on_bytes = [&report](std::uint64_t piece) { report.add_bytes_done(piece); };
  KS_CO_TRY(co_await net::download(client, download.url, server.jar, download.sha1, cancel,
                                   download.size > 0 ? on_bytes : net::OnBytes()));

  KS_CO_TRY_ASSIGN(server.java,
                   co_await game::java::ensure(state, download.java_major, true, cancel));

  // Measured after the copy and the downloads, so the cap reflects memory close to the launch.
  KS_CO_TRY_ASSIGN(process::Memory memory, process::memory());
  server.heap_mb = server_heap_mb(request.memory_mb, memory);

  if (request.port != 0) {
    server.port = request.port;
  } else {
    KS_CO_TRY_ASSIGN(server.port, free_port());
  }
  // Both files are written on every preparation, also for a reused folder, so a new port, player
  // limit or identity mode takes effect.
  KS_CO_TRY(base::atomic_write(server.folder / "eula.txt", kEulaText));
  KS_CO_TRY(base::atomic_write(server.folder / "server.properties",
                               server_properties(request, server.port)));
  co_return server;
}

}  // namespace multiplayer
