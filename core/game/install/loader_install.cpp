// The installing side of the loaders: metadata fetches, Fabric and Quilt
// profiles, and the official Forge and NeoForge installers.

#include "core/game/install/loader_install.h"

#include <sys/stat.h>

#include "core/base/java_major.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/utf8.h"
#include "core/game/install/installer_process.h"
#include "core/game/install/loader_installers.h"
#include "core/game/java/java_runtimes.h"
#include "core/game/versions/version_files.h"
#include "core/jobs/job.h"
#include "core/net/allow_list.h"
#include "core/net/downloads.h"
#include "core/net/http_messages.h"
#include "core/net/service_addresses.h"
#include "core/net/transfer_run.h"
#include "core/state/app.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace game::install {
namespace {

std::string https(std::string_view host, std::string_view path = {}) {
  return "https://" + std::string(host) + std::string(path);
}

// Installs a loader that needs no installer program: the service supplies a finished profile,
// which is stored as the version's JSON file. With game 1.20.1 and loader 0.15.0 the address is
// base + "/versions/loader/1.20.1/0.15.0/profile/json". Strings are taken by value because the
// coroutine frame must keep them across each suspension.
asio::awaitable<Result<std::string>> fabric_like(net::Client client, std::string base,
                                                 std::string game_version,
                                                 std::optional<std::string> requested,
                                                 fs::path root) {
  std::string loader_version;
  if (requested) {
    loader_version = *requested;
  } else {
    const std::string list_url = base + "/versions/loader/" + game_version;
    KS_CO_TRY_ASSIGN(json::value list, co_await net::get_json(client, list_url));
    KS_CO_TRY_ASSIGN(loader_version, choose_fabric_loader(list));
  }
  const std::string profile_url =
      base + "/versions/loader/" + game_version + "/" + loader_version + "/profile/json";
  KS_CO_TRY_ASSIGN(json::value profile, co_await net::get_json(client, profile_url));
  auto found_id = json::text_member(profile, "id");
  if (!found_id) co_return fail(std::string(kProfileWithoutId));
  std::string id(*found_id);
  // The id comes from the downloaded profile, so the path is derived, and can be refused, before
  // anything is written.
  KS_CO_TRY_ASSIGN(fs::path file, game::versions::version_file(root, id, "json"));
  // The lambda owns the path and the finished text, so the write depends on no local of the
  // coroutine.
  auto write = [file, text = json::pretty(profile, 2, true)] {
    return base::atomic_write(file, text);
  };
  KS_CO_TRY(co_await base::blocking(std::move(write)));
  co_return id;
}

}  // namespace

// Fetches a small text document into memory. The same address rule is applied up front and handed
// to both the source and the check of the final address.
asio::awaitable<Result<std::string>> text(net::Client client, std::string url) {
  KS_CO_TRY(net::download_url(url));
  net::Source source{std::move(client), {}, net::download_url};
  source.request.url = std::move(url);
  net::HeadRule status([](const net::Response& response) -> Result<void> {
    if (response.status < 200 || response.status > 299)
      return fail(
          net::http(static_cast<std::uint16_t>(response.status), kFetchLoaderVersionsContext));
    return {};
  });
  net::FinalUrl final_url(net::download_url);
  net::SizeCap declared(kMetadataCap, kMetadataTooLarge, kMetadataTooLarge);
  // These are plain pointers to locals, which live in the coroutine frame and so outlast the
  // awaited transfer.
  std::vector<net::Check*> checks{&status, &final_url, &declared};
  // An HTTP response may leave out its length, so the cap is set on the received bytes as well as
  // on the declared size.
  net::MemorySink body(kMetadataCap, kMetadataTooLarge);
  // A broken body reads as its own error text.
  const net::Wording wording{.no_response = kCannotReachLoaderService,
                             .head_timeout = kCannotReachLoaderService};
  auto landed = co_await net::run(std::move(source), body, std::move(checks));
  if (!landed) co_return fail(net::worded(landed.error(), wording));
  if (!base::utf8::valid(body.body())) co_return fail(std::string(kMetadataNotUtf8));
  co_return std::move(body.body());
}

// Returns the id of the version to launch. Vanilla needs no work, Fabric and Quilt only store a
// profile, and the remaining kinds go through download, checksum and installer run. Any kind not
// named in a comparison takes the NeoForge branch.
asio::awaitable<Result<std::string>> install_version(jobs::Reporter report, state::AppState& state,
                                                     std::string kind, std::string game_version,
                                                     std::optional<std::string> requested,
                                                     fs::path root, json::value game_document,
                                                     base::CancelFlag cancel) {
  // The requested version becomes part of addresses and a file name, so it is checked before
  // either is built, whatever the kind.
  if (requested && !valid_loader_version(*requested))
    co_return fail(std::string(kRequestedVersionInvalid));
  if (kind == "vanilla") co_return game_version;
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  if (kind == "fabric" || kind == "quilt") {
    const std::string base = kind == "fabric" ? https(net::kFabricMetadataHost, "/v2")
                                              : https(net::kQuiltMetadataHost, "/v3");
    co_return co_await fabric_like(client, base, game_version, requested, root);
  }

  std::string file_name, url;
  if (kind == "forge") {
    std::string forge = requested.value_or("");
    if (!requested) {
      const std::string promotions_url =
          https(net::kForgeFilesHost, "/net/minecraftforge/forge/promotions_slim.json");
      KS_CO_TRY_ASSIGN(json::value promotions, co_await net::get_json(client, promotions_url));
      KS_CO_TRY_ASSIGN(forge, choose_forge_version(promotions, game_version));
    }
    // Game 1.20.1 with Forge 47.2.0 gives "forge-1.20.1-47.2.0-installer.jar" in the folder
    // "1.20.1-47.2.0".
    file_name = "forge-" + game_version + "-" + forge + "-installer.jar";
    url = https(net::kForgeMavenHost,
                "/net/minecraftforge/forge/" + game_version + "-" + forge + "/" + file_name);
  } else {
    std::string neoforge = requested.value_or("");
    if (!requested) {
      const std::string metadata_url =
          https(net::kNeoForgeMavenHost, "/releases/net/neoforged/neoforge/maven-metadata.xml");
      KS_CO_TRY_ASSIGN(std::string metadata, co_await text(client, metadata_url));
      KS_CO_TRY_ASSIGN(neoforge, choose_neoforge_version(metadata, game_version));
    }
    // Unlike Forge, the name and folder carry the loader version alone; the game version only
    // serves to choose it.
    file_name = "neoforge-" + neoforge + "-installer.jar";
    url = https(net::kNeoForgeMavenHost,
                "/releases/net/neoforged/neoforge/" + neoforge + "/" + file_name);
  }

  // The checksum is fetched first because the download takes the expected value as an argument.
  const std::string checksum_url = url + ".sha1";
  KS_CO_TRY_ASSIGN(std::string checksum_document, co_await text(client, checksum_url));
  KS_CO_TRY_ASSIGN(std::string sha1, checksum_token(checksum_document));
  const fs::path installer = state.data_dir() / "downloads" / "loaders" / file_name;
  const std::optional<std::string> expected = sha1;
  KS_CO_TRY(co_await net::download(client, url, installer, expected, cancel));

  // The id is read from the jar before it runs, so the file the installer has to produce is known
  // in advance and an unusable id stops the install early.
  auto read_id = [installer] { return installer_version_id(installer); };
  KS_CO_TRY_ASSIGN(std::string id, co_await base::blocking(std::move(read_id)));
  KS_CO_TRY_ASSIGN(fs::path version_path, game::versions::version_file(root, id, "json"));
  // Must precede the run: the official client install expects a launcher profile file in its
  // target folder.
  KS_CO_TRY(ensure_launcher_profiles(root));
  report.report(base::fill(kInstalling, {label(kind)}), 0, 1);
  const std::uint64_t major = base::required_java_major(game_document);
  KS_CO_TRY_ASSIGN(std::string java, co_await game::java::ensure(state, major, true, cancel));

  // The time limit and poll interval keep their defaults, 20 minutes and 120 milliseconds.
  InstallerRun run{.java = java, .installer = installer, .root = root, .cancel = cancel};
  KS_CO_TRY_ASSIGN(InstallerOutcome outcome, co_await run_installer(std::move(run)));
  const fs::path log = state.data_dir() / "logs" / ("loader-" + report.id() + ".log");
  // The log is written before the outcome is judged, so cancelled, timed-out and failed runs leave
  // one too. If this write fails, its error is returned instead of the outcome.
  auto write_log = [log, bytes = outcome.log] { return base::atomic_write(log, bytes); };
  KS_CO_TRY(co_await base::blocking(std::move(write_log)));

  // Checked first, so a cancel that arrives as the installer finishes still wins over exit status
  // 0. The flag may be empty.
  if (cancel && cancel->load()) co_return fail(std::string(kInstallerCancelled));
  if (outcome.stopped) co_return fail(std::move(*outcome.stopped));
  // An empty status never equals 0, and a signal gives -1, so both end in the failure below.
  if (outcome.exit_status == 0) {
    struct stat info {};
    // Exit status 0 alone is not enough: the expected version file must exist. lstat does not
    // follow links, so a symbolic link in its place is refused.
    if (::lstat(version_path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) co_return id;
    co_return fail(std::string(kNoVersionFileWritten));
  }
  co_return fail(base::fill(kInstallerFailed, {label(kind), log.string()}));
}

}  // namespace game::install
