#pragma once
// A small but realistic game release and the loader services around it,
// served by a loopback HTTPS fake under the real host names and paths: the
// version manifest, the version file with arguments and libraries for several
// systems, the client jar, libraries and natives jars, the logging
// configuration, the asset index with its objects, Fabric and Quilt metadata,
// and Forge and NeoForge installers built with javac.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/support/digests.h"
#include "tests/support/https_fake.h"
#include "tests/support/random_bytes.h"

namespace test_support {

struct ReleaseShape {
  std::string version = "1.20.1";
  std::size_t assets = 300;
  std::size_t asset_min_bytes = 64;
  std::size_t asset_max_bytes = 2048;
  std::size_t shared_assets = 3;  // further index entries reusing earlier objects
  std::size_t libraries = 30;
  std::size_t library_bytes = 4096;
  std::size_t client_jar_bytes = 128 * 1024;
  bool logging = true;
  std::optional<int> java_major = 17;
  // The client jar and its main class; by default bytes that cannot run.
  std::optional<std::string> client_jar;
  std::string main_class = "net.minecraft.client.main.Main";
  // The dedicated server jar, offered as the version's downloads.server.
  std::optional<std::string> server_jar;
};

struct ServedFile {
  std::string url;
  std::string body;
};

struct GameRelease {
  std::string version;
  json::value manifest;
  json::value version_file;
  json::value asset_index;
  // Every file the install fetches, the manifest first.
  std::vector<ServedFile> files;
  // Where each fetched game file lands, relative to the content root, with its content.
  std::map<std::string, std::string> installed;
  // Files of the version for other systems: served, never to be fetched.
  std::vector<ServedFile> other_systems;
  // The dedicated server jar, when the shape has one: served, fetched only
  // by a server start.
  std::optional<ServedFile> server;
};

GameRelease make_release(const ReleaseShape& shape);

// Every host name the core reaches for game files, loaders, mirrors,
// the catalogue and the reachability probes.
std::vector<std::string> service_hosts();

// Serves `route` at `url` and at every trusted mirror that stands in for it.
void serve_everywhere(HttpsFake& fake, const std::string& url, const FakeRoute& route,
                      bool metadata = false);
// Serves `body` at `url` and at every trusted mirror that stands in for it.
void serve_everywhere(HttpsFake& fake, const std::string& url, const std::string& body,
                      bool metadata = false);

// Serves the release's files.
void serve_release(HttpsFake& fake, const GameRelease& release);

struct LoaderRelease {
  std::string version_id;                    // what the install records
  std::map<std::string, std::string> files;  // content-root paths the loader adds
};

LoaderRelease serve_fabric(HttpsFake& fake, const GameRelease& release);
LoaderRelease serve_quilt(HttpsFake& fake, const GameRelease& release);
// The official installers, built with javac; each writes its version file and one library.
LoaderRelease serve_forge(HttpsFake& fake, const GameRelease& release);
LoaderRelease serve_neoforge(HttpsFake& fake, const GameRelease& release);

// Answers both reachability probes, so the machine counts as online.
void serve_online(HttpsFake& fake);

}  // namespace test_support
