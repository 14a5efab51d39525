/*
 * Builds a made-up game release and loader releases in memory, routes them on a fake HTTPS server,
 * and records the files an install should leave on disk. Content is made first and hashed, then
 * the hashes go into the documents that name it, from assets and libraries up to the version file
 * and the manifest. make_release comes first: serve_release routes its result, and the loader
 * functions take their game version from it. Each loader function adds its own routes and returns
 * the files expected from that loader.
 */
#include "tests/support/fake_game_service.h"

#include <zlib.h>

#include <random>
#include <tuple>

#include "core/base/json.h"
#include "core/net/mirrors.h"
#include "core/net/service_addresses.h"
#include "tests/support/fake_game.h"
#include "tests/support/loader_installer_jar.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

std::string https(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

// ZIP numbers are little-endian whatever the machine, so the low byte goes first: 0x0021 is
// written as 21 00.
void put16(std::string& out, std::uint16_t v) {
  out.append({char(v & 0xff), char(v >> 8)});
}
// Shifts out the lowest byte first, so the signature 0x04034b50 becomes 50 4b 03 04, the "PK" that
// opens a ZIP entry.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// A ZIP archive with stored entries: what a jar needs to be read as one.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Local headers and data go straight into `out`, while the matching directory entries gather in
  // `central`, which has to follow the last file's data.
  std::string out, central;
  for (const auto& [name, data] : entries) {
    const std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    // Taken before the local header is written, because the directory entry must point at the
    // start of that header.
    const std::uint32_t offset = out.size();
    // Local and directory headers share a run of fields in the same order, so one lambda writes
    // both; the directory form has one more field in front and several more behind.
    auto header = [&](std::string& to, bool central_entry) {
      put32(to, central_entry ? 0x02014b50 : 0x04034b50);
      if (central_entry) put16(to, 20);
      put16(to, 20);
      put16(to, 0);
      put16(to, 0);  // stored
      put16(to, 0);
      // Time and date are constants, so the same entries give the same bytes and with them the
      // same hashes on every run.
      put16(to, 0x21);
      put32(to, crc);
      // The compressed and the plain size are equal because the data is stored as it is.
      put32(to, data.size());
      put32(to, data.size());
      put16(to, name.size());
      put16(to, 0);
      if (central_entry) {
        put16(to, 0);
        put16(to, 0);
        put16(to, 0);
        put32(to, 0);
        put32(to, offset);
      }
      to += name;
    };
    // The local header must come directly before its data; the directory entry can be made at any
    // point once the offset is known.
    header(out, false);
    out += data;
    header(central, true);
  }
  // Must be read before `central` is appended, since the end record gives the place where the
  // directory starts.
  const std::uint32_t central_offset = out.size();
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count is written twice, for this disk and for the whole archive, which are the same here.
  // The field has 16 bits, so this form holds at most 65535 entries.
  put16(out, entries.size());
  put16(out, entries.size());
  put32(out, central.size());
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

std::pair<std::string, std::string> split_url(const std::string& url) {
  const std::size_t host_start = url.find("://") + 3;
  const std::size_t path_start = url.find('/', host_start);
  return {url.substr(host_start, path_start - host_start), url.substr(path_start)};
}

// Only the dots of the group become folders. The group org.lwjgl with lwjgl-glfw, 3.3.1 and
// natives-linux gives org/lwjgl/lwjgl-glfw/3.3.1/lwjgl-glfw-3.3.1-natives-linux.jar. The result
// has no leading slash, so callers add one, or a base that ends in one.
std::string maven_path(const std::string& group, const std::string& artifact,
                       const std::string& version, const std::string& classifier = {}) {
  std::string folder = group;
  for (char& c : folder)
    if (c == '.') c = '/';
  std::string file =
      artifact + "-" + version + (classifier.empty() ? "" : "-" + classifier) + ".jar";
  return folder + "/" + artifact + "/" + version + "/" + file;
}

// The marker is part of the content, so two jars with different markers have different hashes even
// when size and seed agree.
std::string jar_with(std::string_view marker, std::size_t size, std::uint64_t seed) {
  return stored_zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
                     {"marker.txt", std::string(marker)},
                     {"data.bin", noise(size, seed)}});
}

}  // namespace

// Works from the leaves up, because each document carries the hashes of those below it: assets,
// then their index, then the version file, then the manifest. Everything the client should fetch
// and keep goes into `installed` under its path in the game's shared folders, with the same bytes
// that are served.
GameRelease make_release(const ReleaseShape& shape) {
  GameRelease release;
  release.version = shape.version;
  const std::string& v = shape.version;
  // Kept apart until the end so that the manifest, the version file and the asset index can come
  // first in release.files.
  std::vector<ServedFile> game_files;

  // Asset objects, named by their hash; a few names share an object.
  json::object objects;
  std::vector<std::string> hashes;
  // The fixed seed gives the same asset sizes on every run.
  std::mt19937 sizes(42);
  for (std::size_t i = 0; i < shape.assets; ++i) {
    // Both limits are included: a minimum of 10 and a maximum of 20 give 10 + n % 11, from 10 to
    // 20. The maximum must not be below the minimum.
    std::size_t size =
        shape.asset_min_bytes + sizes() % (shape.asset_max_bytes - shape.asset_min_bytes + 1);
    std::string body = noise(size, 1000 + i);
    std::string hash = sha1_hex(body);
    objects["minecraft/sounds/fake/sound" + std::to_string(i) + ".ogg"] = {{"hash", hash},
                                                                           {"size", size}};
    // The first two hex digits of the hash name the folder, both in the URL and on disk: a hash
    // starting with ab is found under ab/.
    const std::string prefix = hash.substr(0, 2);
    game_files.push_back({https(net::kGameAssetHost, "/" + prefix + "/" + hash), body});
    release.installed["assets/objects/" + prefix + "/" + hash] = body;
    hashes.push_back(hash);
  }
  // Wraps around the hashes made above, so with 3 assets the fourth shared name points at the
  // first object again. These names add no file to serve or install, and without assets none are
  // made.
  for (std::size_t i = 0; i < shape.shared_assets && !hashes.empty(); ++i)
    objects["minecraft/lang/shared" + std::to_string(i) + ".json"] = {
        {"hash", hashes[i % hashes.size()]}, {"size", 1}};
  release.asset_index = {{"objects", objects}};
  // This one string is hashed, served and expected on disk. Writing the JSON out again in another
  // layout would break the match with index_sha1.
  const std::string index_body = json::compact(release.asset_index);
  const std::string index_sha1 = sha1_hex(index_body);
  const std::string index_url =
      https(net::kGameMetadataHost, "/v1/packages/" + index_sha1 + "/5.json");
  // The name 5.json follows the id in the version file's "assets" and "assetIndex" entries and the
  // last part of the index URL.
  release.installed["assets/indexes/5.json"] = index_body;

  json::array libraries;
  for (std::size_t i = 0; i < shape.libraries; ++i) {
    const std::string artifact = "fake-lib" + std::to_string(i);
    const std::string path = maven_path("com.kestrove.fake", artifact, "1.0");
    // The path built above serves as the URL, the "path" entry and the place on disk, so the three
    // can't drift apart.
    const std::string body = jar_with(artifact, shape.library_bytes, 500 + i);
    const std::string url = https(net::kGameLibraryHost, "/" + path);
    libraries.push_back(
        {{"name", "com.kestrove.fake:" + artifact + ":1.0"},
         {"downloads",
          {{"artifact",
            {{"path", path}, {"sha1", sha1_hex(body)}, {"size", body.size()}, {"url", url}}}}}});
    game_files.push_back({url, body});
    release.installed["libraries/" + path] = body;
  }
  // A library for another system only: never fetched.
  libraries.push_back({{"name", "com.kestrove.fake:windows-only:1.0"},
                       {"downloads",
                        {{"artifact",
                          {{"path", "com/kestrove/fake/windows-only/1.0/windows-only-1.0.jar"},
                           {"sha1", std::string(40, '0')},
                           {"size", 1},
                           {"url", https(net::kGameLibraryHost, "/missing.jar")}}}}},
                       {"rules", {{{"action", "allow"}, {"os", {{"name", "windows"}}}}}}});

  // What real releases carry per system: the window library with its Linux
  // and macOS natives on the class path, and an older natives jar with one
  // classifier per system. The tests run on Linux: the macOS files are
  // served but never fetched.
  auto library_file = [&](const std::string& path, const std::string& body, bool fetched) {
    // Writes the same download entry either way; `fetched` only decides the bookkeeping. A fetched
    // file joins the release's files and the expected install, while the others are put in
    // other_systems, so that a wrong download would succeed and show up as an extra file instead
    // of a failed request.
    const std::string url = https(net::kGameLibraryHost, "/" + path);
    if (fetched) {
      game_files.push_back({url, body});
      release.installed["libraries/" + path] = body;
    } else {
      release.other_systems.push_back({url, body});
    }
    return json::value{
        {"path", path}, {"sha1", sha1_hex(body)}, {"size", body.size()}, {"url", url}};
  };
  // A single allow rule is enough: when a rule list is present and no rule matches the system, the
  // library or argument is left out.
  auto only_on = [](const char* os) {
    return json::array{json::value{{"action", "allow"}, {"os", {{"name", os}}}}};
  };
  libraries.push_back({{"name", "org.lwjgl:lwjgl-glfw:3.3.1"},
                       {"downloads",
                        {{"artifact", library_file(maven_path("org.lwjgl", "lwjgl-glfw", "3.3.1"),
                                                   jar_with("glfw", 1024, 601), true)}}}});
  // Classifier and rule use different names for the same system: natives-macos goes with "osx",
  // the name version files use for macOS.
  for (const auto& [classifier, os, fetched] :
       {std::tuple{"natives-linux", "linux", true}, std::tuple{"natives-macos", "osx", false}}) {
    const std::string path = maven_path("org.lwjgl", "lwjgl-glfw", "3.3.1", classifier);
    libraries.push_back(
        {{"name", std::string("org.lwjgl:lwjgl-glfw:3.3.1:") + classifier},
         {"downloads", {{"artifact", library_file(path, jar_with(classifier, 512, 602), fetched)}}},
         {"rules", only_on(os)}});
  }
  const std::string manifest = "Manifest-Version: 1.0\r\n\r\n";
  // The Linux jar holds a real shared object that the fake game can load, so a test can tell
  // whether the natives were really unpacked. The macOS one is never loaded and holds only noise.
  const std::string native_linux = stored_zip(
      {{"META-INF/MANIFEST.MF", manifest}, {kFakeNativeName, read_file(fake_native_library())}});
  const std::string native_osx = stored_zip(
      {{"META-INF/MANIFEST.MF", manifest}, {"libkestrove_fake_native.dylib", noise(2048, 603)}});
  // Ends with a dash so that a classifier and ".jar" complete it, as in
  // fake-platform-1.0-natives-linux.jar.
  const std::string platform_path = "com/kestrove/fake/fake-platform/1.0/fake-platform-1.0-";
  // The older form has no "artifact": "natives" maps the system to a classifier, and "classifiers"
  // maps that to the download. Both jars contain a META-INF entry, so the exclude rule has
  // something to keep out of the natives folder.
  libraries.push_back(
      {{"name", "com.kestrove.fake:fake-platform:1.0"},
       {"natives",
        {{"linux", "natives-linux"}, {"osx", "natives-osx"}, {"windows", "natives-windows"}}},
       {"extract", {{"exclude", {"META-INF/"}}}},
       {"downloads",
        {{"classifiers",
          {{"natives-linux", library_file(platform_path + "natives-linux.jar", native_linux, true)},
           {"natives-osx",
            library_file(platform_path + "natives-osx.jar", native_osx, false)}}}}}});

  // A test can bring its own client jar, for instance one that really runs; otherwise the jar is a
  // shell with a version.json naming this version and noise in place of the main class.
  const std::string client =
      shape.client_jar
          ? *shape.client_jar
          : stored_zip(
                {{"version.json", json::compact(json::value{{"id", v}, {"name", v}})},
                 {"net/minecraft/client/main/Main.class", noise(shape.client_jar_bytes, 7)}});
  // Download URLs contain the hash of the content, so a changed jar also changes its address.
  const std::string client_sha1 = sha1_hex(client);
  const std::string client_url =
      https(net::kGameDownloadHost, "/v1/objects/" + client_sha1 + "/client.jar");
  game_files.push_back({client_url, client});
  release.installed["versions/" + v + "/" + v + ".jar"] = client;

  // Holds the argument forms a launcher has to accept: plain strings, placeholders such as
  // ${classpath}, and rule objects whose "value" is a list for macOS but a single string for
  // Windows. On Linux neither rule object applies.
  json::value version = {
      {"id", v},
      {"type", "release"},
      {"mainClass", shape.main_class},
      {"minimumLauncherVersion", 21},
      {"releaseTime", "2023-06-12T13:25:51+00:00"},
      {"time", "2023-06-12T13:25:51+00:00"},
      {"assets", "5"},
      {"assetIndex",
       {{"id", "5"},
        {"sha1", index_sha1},
        {"size", index_body.size()},
        {"totalSize", 0},
        {"url", index_url}}},
      {"downloads",
       {{"client", {{"sha1", client_sha1}, {"size", client.size()}, {"url", client_url}}}}},
      {"libraries", libraries},
      {"arguments",
       {{"game",
         {"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
          "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex",
          "${assets_index_name}"}},
        {"jvm",
         {json::value{{"rules", only_on("osx")}, {"value", {"-XstartOnFirstThread"}}},
          json::value{
              {"rules", only_on("windows")},
              {"value",
               "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe."
               "heapdump"}},
          "-Djava.library.path=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
          "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"}}}},
  };
  // The server jar is offered in the version file and kept in release.server, but is not added to
  // game_files or `installed`, because installing the client must not fetch it.
  if (shape.server_jar) {
    const std::string server_sha1 = sha1_hex(*shape.server_jar);
    const std::string server_url =
        https(net::kGameDownloadHost, "/v1/objects/" + server_sha1 + "/server.jar");
    version.as_object()["downloads"].as_object()["server"] = {
        {"sha1", server_sha1}, {"size", shape.server_jar->size()}, {"url", server_url}};
    release.server = ServedFile{server_url, *shape.server_jar};
  }
  // Without java_major the key is absent altogether, not null, so the client's handling of a
  // version that names no Java can be tested.
  if (shape.java_major)
    version.as_object()["javaVersion"] = {{"component", "java-runtime-gamma"},
                                          {"majorVersion", *shape.java_major}};
  // The config file is stored under its "id", so client-1.12.xml must read the same in the URL,
  // the entry and the installed path.
  if (shape.logging) {
    const std::string config =
        "<?xml version=\"1.0\"?><Configuration status=\"WARN\"></Configuration>";
    const std::string sha1 = sha1_hex(config);
    const std::string url =
        https(net::kGameDownloadHost, "/v1/objects/" + sha1 + "/client-1.12.xml");
    version.as_object()["logging"] = {
        {"client",
         {{"argument", "-Dlog4j.configurationFile=${path}"},
          {"file",
           {{"id", "client-1.12.xml"}, {"sha1", sha1}, {"size", config.size()}, {"url", url}}},
          {"type", "log4j2-xml"}}}};
    game_files.push_back({url, config});
    release.installed["assets/log_configs/client-1.12.xml"] = config;
  }
  // The optional server, Java and logging entries must all be in by now: the text made next is
  // hashed, and the hash goes into both the file's URL and the manifest.
  release.version_file = version;
  const std::string version_body = json::pretty(version, 2, true);
  const std::string version_sha1 = sha1_hex(version_body);
  const std::string version_url =
      https(net::kGameMetadataHost, "/v1/packages/" + version_sha1 + "/" + v + ".json");
  release.installed["versions/" + v + "/" + v + ".json"] = version_body;

  // Listed before the release and without a "sha1", so a client that takes the first entry picks
  // the wrong one. No file is added for its URL.
  const json::value snapshot = {
      {"id", "24w14a"},
      {"type", "snapshot"},
      {"url", https(net::kGameMetadataHost, "/v1/packages/0/24w14a.json")}};
  // Carries the hash of the version file, which lets the client check that file before it trusts
  // the hashes inside.
  const json::value entry = {{"id", v},
                             {"type", "release"},
                             {"url", version_url},
                             {"sha1", version_sha1},
                             {"complianceLevel", 1},
                             {"time", "2023-06-12T13:25:51+00:00"},
                             {"releaseTime", "2023-06-12T13:25:51+00:00"}};
  release.manifest = {{"latest", {{"release", v}, {"snapshot", v}}},
                      {"versions", json::array{snapshot, entry}}};
  // The manifest must stay first: serve_release treats index 0, and no other, as metadata.
  release.files.push_back({https(net::kGameMetadataHost, "/mc/game/version_manifest_v2.json"),
                           json::compact(release.manifest)});
  release.files.push_back({version_url, version_body});
  release.files.push_back({index_url, index_body});
  for (auto& file : game_files) release.files.push_back(std::move(file));
  return release;
}

// Gathers the host names of the game's, the loaders' and the mod catalogue's services, together
// with the mirrors and the reachability probes.
std::vector<std::string> service_hosts() {
  std::vector<std::string> hosts;
  for (std::string_view host :
       {net::kGameMetadataHost, net::kGameDownloadHost, net::kGameLibraryHost, net::kGameAssetHost,
        net::kTrustedMirror1Host, net::kMavenMirrorHost, net::kMavenCentralHost,
        net::kFabricMetadataHost, net::kFabricMavenHost, net::kQuiltMetadataHost,
        net::kQuiltMavenHost, net::kForgeFilesHost, net::kForgeMavenHost, net::kNeoForgeMavenHost,
        net::kModrinthApiHost, net::kModrinthCdnHost})
    hosts.emplace_back(host);
  // The probes are whole URLs, unlike the constants above, so the host is cut out of each.
  for (std::string_view probe : {net::kReachabilityProbeChina, net::kReachabilityProbeWorld})
    hosts.push_back(split_url(std::string(probe)).first);
  return hosts;
}

// Puts the same answer at every address the core's own candidate list gives for this URL, so a
// download works whichever of them it tries first. `metadata` picks the list and has to agree with
// how the core asks for that URL, or a candidate may be left without a route.
void serve_everywhere(HttpsFake& fake, const std::string& url, const FakeRoute& route,
                      bool metadata) {
  auto candidates = metadata ? net::metadata_candidates(url) : net::file_candidates(url, true);
  for (const std::string& candidate : candidates) {
    auto [host, path] = split_url(candidate);
    fake.route(host, path, route);
  }
}

// Wraps a plain body in a route and leaves the other settings at their defaults; only metadata is
// labelled as JSON.
void serve_everywhere(HttpsFake& fake, const std::string& url, const std::string& body,
                      bool metadata) {
  FakeRoute route;
  route.body = body;
  if (metadata) route.content_type = "application/json";
  serve_everywhere(fake, url, route, metadata);
}

void serve_release(HttpsFake& fake, const GameRelease& release) {
  // Only the manifest at index 0 goes through the metadata candidates. The version file and the
  // asset index are JSON too, but are routed like ordinary files.
  for (std::size_t i = 0; i < release.files.size(); ++i)
    serve_everywhere(fake, release.files[i].url, release.files[i].body, i == 0);
  // Routed although nothing should ask for them, so a test has to look at the requests or the disk
  // to notice a wrong download.
  for (const auto& file : release.other_systems) serve_everywhere(fake, file.url, file.body);
  if (release.server) serve_everywhere(fake, release.server->url, release.server->body);
}

// Answers both probes with a small page, which makes the network look reachable. The routes are on
// the probes' own hosts, with no mirror candidates.
void serve_online(HttpsFake& fake) {
  for (std::string_view probe : {net::kReachabilityProbeChina, net::kReachabilityProbeWorld}) {
    auto [host, path] = split_url(std::string(probe));
    fake.route(host, path, FakeRoute{.body = "<html></html>", .content_type = "text/html"});
  }
}

namespace {

// A Fabric-style metadata service: a loader list and one launcher profile.
LoaderRelease serve_profile_service(HttpsFake& fake, const GameRelease& release,
                                    std::string_view meta_host, std::string_view base,
                                    std::string_view maven_host, std::string_view maven_base,
                                    const std::string& group, const std::string& artifact,
                                    const json::value& list, const std::string& loader_version,
                                    const std::string& id_prefix) {
  const std::string& v = release.version;
  LoaderRelease loader;
  // With the prefix "fabric-loader-", loader 0.16.9 and game 1.20.1 this is
  // fabric-loader-0.16.9-1.20.1, which also names the folder and the file expected on disk.
  loader.version_id = id_prefix + loader_version + "-" + v;
  const std::string loader_path = maven_path(group, artifact, loader_version);
  const std::string loader_jar = jar_with(artifact, 2048, 77);
  // The library has only a name and a base URL, with no path, size or hash, so the client must
  // work out the path from the name. The JVM argument contains spaces and has to reach the game as
  // one argument.
  const json::value profile = {
      {"id", loader.version_id},
      {"inheritsFrom", v},
      {"type", "release"},
      {"mainClass", "net.fabricmc.loader.impl.launch.knot.KnotClient"},
      {"arguments",
       {{"game", json::array{}}, {"jvm", {"-DFabricMcEmu= net.minecraft.client.main.Main "}}}},
      {"libraries",
       {{{"name", group + ":" + artifact + ":" + loader_version},
         {"url", https(maven_host, maven_base)}}}}};
  // The list may name several loaders, but a profile is routed below for loader_version alone; a
  // client that chooses another one finds no route for its profile.
  serve_everywhere(fake, https(meta_host, std::string(base) + "/versions/loader/" + v),
                   json::compact(list), true);
  serve_everywhere(fake,
                   https(meta_host, std::string(base) + "/versions/loader/" + v + "/" +
                                        loader_version + "/profile/json"),
                   json::compact(profile), true);
  // maven_base must end in a slash, as loader_path has none in front: "/" + "net/fabricmc/..."
  // gives a valid path. The jar is routed on the loader's own host, not on mirrors.
  fake.route(std::string(maven_host), std::string(maven_base) + loader_path,
             FakeRoute{.body = loader_jar});
  // The profile is served compact but expected pretty-printed, so the client has to write it out
  // again and can't just save the answer.
  loader.files["versions/" + loader.version_id + "/" + loader.version_id + ".json"] =
      json::pretty(profile, 2, true);
  loader.files["libraries/" + loader_path] = loader_jar;
  return loader;
}

// An official installer that writes its version file and one library, with
// its checksum file beside it.
LoaderRelease serve_installer(HttpsFake& fake, const GameRelease& release,
                              const std::string& installer_url, const std::string& version_id,
                              bool with_version_json, std::string_view maven_host,
                              const std::string& library_group, const std::string& library_artifact,
                              const std::string& library_version) {
  LoaderRelease loader;
  loader.version_id = version_id;
  // The "client" classifier ends up in the file name and has to match the last part of the
  // library's name in the version file below.
  const std::string library_path =
      maven_path(library_group, library_artifact, library_version, "client");
  const std::string library = jar_with(library_artifact, 4096, 99);
  const json::value version = {
      {"id", version_id},
      {"inheritsFrom", release.version},
      {"type", "release"},
      {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
      {"arguments",
       {{"game", {"--launchTarget", "forgeclient", "--fml.mcVersion", release.version}}}},
      {"libraries",
       {{{"name", library_group + ":" + library_artifact + ":" + library_version + ":client"},
         {"downloads",
          {{"artifact",
            {{"path", library_path},
             {"sha1", sha1_hex(library)},
             {"size", library.size()},
             {"url", https(maven_host, "/" + library_path)}}}}}}}}};
  LoaderInstaller installer;
  // The payload is what the installer puts on disk when it runs, and its paths and contents are
  // the same ones that are returned in loader.files at the end.
  installer.payload["versions/" + version_id + "/" + version_id + ".json"] =
      json::pretty(version, 2, true);
  installer.payload["libraries/" + library_path] = library;
  const json::value profile = {
      {"version", version_id}, {"minecraft", release.version}, {"spec", 1}};
  installer.install_profile_json = json::compact(profile);
  // The version.json inside the jar holds no more than the id. The full version file comes from
  // the payload, so it is there only after the installer has run.
  if (with_version_json) installer.version_json = json::compact(json::value{{"id", version_id}});
  // The jar is built once the installer is fully described, since its bytes are served and hashed
  // below.
  const std::string jar = build_loader_installer(installer);
  auto [host, path] = split_url(installer_url);
  serve_everywhere(fake, installer_url, jar);
  // Upper case with the file's name after it, as some hosts write it.
  std::string checksum = sha1_hex(jar);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values of a
  // signed char.
  for (char& c : checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The line is the hash, two spaces and the file name, so the client must take the first word and
  // compare it without regard to case. It is routed beside the official installer URL only, while
  // the jar itself is also on the mirrors.
  fake.route(host, path + ".sha1",
             FakeRoute{.body = checksum + "  " + path.substr(path.rfind('/') + 1) + "\n"});
  fake.route(std::string(maven_host), "/" + library_path, FakeRoute{.body = library});
  loader.files["versions/" + version_id + "/" + version_id + ".json"] =
      json::pretty(version, 2, true);
  loader.files["libraries/" + library_path] = library;
  return loader;
}

}  // namespace

// The newer 0.17.0-beta.1 comes first but is marked unstable, and only 0.16.9 gets a profile and a
// jar. A client that takes the first entry instead of the first stable one fails.
LoaderRelease serve_fabric(HttpsFake& fake, const GameRelease& release) {
  const json::value list = {{{"loader",
                              {{"separator", "."},
                               {"build", 1},
                               {"maven", "net.fabricmc:fabric-loader:0.17.0-beta.1"},
                               {"version", "0.17.0-beta.1"},
                               {"stable", false}}}},
                            {{"loader",
                              {{"separator", "."},
                               {"build", 2},
                               {"maven", "net.fabricmc:fabric-loader:0.16.9"},
                               {"version", "0.16.9"},
                               {"stable", true}}}}};
  return serve_profile_service(fake, release, net::kFabricMetadataHost, "/v2",
                               net::kFabricMavenHost, "/", "net.fabricmc", "fabric-loader", list,
                               "0.16.9", "fabric-loader-");
}

// These entries have no "stable" field, so the beta can only be told by its version text. As with
// Fabric it comes first, and only 0.26.4 can be installed.
LoaderRelease serve_quilt(HttpsFake& fake, const GameRelease& release) {
  const json::value list = {{{"loader",
                              {{"separator", "."},
                               {"build", 9},
                               {"maven", "org.quiltmc:quilt-loader:0.27.0-beta.1"},
                               {"version", "0.27.0-beta.1"}}}},
                            {{"loader",
                              {{"separator", "."},
                               {"build", 8},
                               {"maven", "org.quiltmc:quilt-loader:0.26.4"},
                               {"version", "0.26.4"}}}}};
  // Quilt's repository lies below a folder of its host, which is why the Maven base is a parameter
  // and not always "/".
  return serve_profile_service(fake, release, net::kQuiltMetadataHost, "/v3", net::kQuiltMavenHost,
                               "/repository/release/", "org.quiltmc", "quilt-loader", list,
                               "0.26.4", "quilt-loader-");
}

LoaderRelease serve_forge(HttpsFake& fake, const GameRelease& release) {
  const std::string& v = release.version;
  // Latest and recommended differ on purpose: only the recommended 47.2.0 has an installer below,
  // so a client that prefers the latest build asks for a file that isn't routed.
  const json::value promotions = {
      {"homepage", "https://files.minecraftforge.net/"},
      {"promos", {{v + "-latest", "47.3.0"}, {v + "-recommended", "47.2.0"}}}};
  serve_everywhere(fake,
                   https(net::kForgeFilesHost, "/net/minecraftforge/forge/promotions_slim.json"),
                   json::compact(promotions), true);
  // For game 1.20.1 the file is forge-1.20.1-47.2.0-installer.jar in the folder 1.20.1-47.2.0,
  // while the installed version is called 1.20.1-forge-47.2.0.
  const std::string file = "forge-" + v + "-47.2.0-installer.jar";
  return serve_installer(
      fake, release,
      https(net::kForgeMavenHost, "/net/minecraftforge/forge/" + v + "-47.2.0/" + file),
      v + "-forge-47.2.0", true, net::kForgeMavenHost, "net.minecraftforge", "forge",
      v + "-47.2.0");
}

LoaderRelease serve_neoforge(HttpsFake& fake, const GameRelease& release) {
  // Only the game's minor and patch numbers pick NeoForge versions.
  const std::string& v = release.version;
  // Drops the leading "1.", so the game version must begin with it. 1.20.1 gives the prefix
  // "20.1."; 1.21 has no patch number, so it becomes 21.0 and gives "21.0.".
  std::string rest = v.substr(2);
  if (rest.find('.') == std::string::npos) rest += ".0";
  const std::string prefix = rest + ".";
  const std::string chosen = prefix + "77";
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><groupId>net.neoforged</groupId>"
      "<artifactId>neoforge</artifactId><versioning><versions>";
  // Each entry beside the chosen one catches a wrong choice. For 1.20.1, 20.1.8 would win if
  // compared as text, 20.1.78-beta is higher but not a release, and 99.0.1 is last and highest but
  // for another game. The right answer, 20.1.77, is neither first nor last.
  for (const std::string& listed :
       std::vector<std::string>{prefix + "8", prefix + "72", prefix + "78-beta", chosen, "99.0.1"})
    xml += "<version>" + listed + "</version>";
  xml += "</versions></versioning></metadata>";
  fake.route(std::string(net::kNeoForgeMavenHost),
             "/releases/net/neoforged/neoforge/maven-metadata.xml",
             FakeRoute{.body = xml, .content_type = "application/xml"});
  const std::string file = "neoforge-" + chosen + "-installer.jar";
  // No version.json is put in this installer, unlike Forge's, so the client must cope with a jar
  // that has only an install profile.
  return serve_installer(
      fake, release,
      https(net::kNeoForgeMavenHost, "/releases/net/neoforged/neoforge/" + chosen + "/" + file),
      "neoforge-" + chosen, false, net::kNeoForgeMavenHost, "net.neoforged", "neoforge", chosen);
}

}  // namespace test_support
