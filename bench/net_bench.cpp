// Transfer speed from a real file server (nginx on a loopback port, TLS,
// HTTP/2, started by the benchmark), side by side with the curl tool fetching
// the same file in the same run, in turns, into a folder on tmpfs and on
// disk; and SHA-1 speed.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKESTROVE_TESTING=ON -DKESTROVE_SANITIZE=OFF -DKESTROVE_BENCH=ON
//   cmake --build build/bench --target net_bench && build/bench/bench/net_bench
//
// Every finished transfer of ours is hashed and flushed to the disk before
// it replaces its target, which curl does neither of.
//
// `tmpfs` as the argument runs only the single stream into tmpfs (for
// profiling runs), `--rounds N` takes the medians of N rounds of it.
//
// Targets: single 256 MiB stream on tmpfs >= 0.95 of curl; segmented client
// jar with a per-request rate limit >= 1.5x curl's single stream; SHA-1 >= 1 GB/s.

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/nginx_server.h"
#include "bench/smoke.h"
#include "core/base/file_hash.h"
#include "core/net/allow_list.h"
#include "core/net/http_transport.h"
#include "core/net/service_addresses.h"
#include "core/net/transfer.h"
#include "core/state/app_state.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The quick mode fetches one small file each way.
std::size_t file_bytes() {
  return bench::smoke() ? 1u << 20 : 256u << 20;
}
constexpr std::size_t kHashBytes = 1u << 30;
constexpr std::size_t kRatePerRequest = 64u << 20;  // bytes per second

const std::string kPlainPath = "/maven2/org/example/big/1.0/big-1.0.jar";
const std::string kJarPath = "/v1/objects/big/client.jar";

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto* words = reinterpret_cast<std::uint64_t*>(bytes.data());
  for (std::size_t i = 0; i < size / 8; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    words[i] = state;
  }
  return bytes;
}

struct World {
  test_support::TempDir site;
  test_support::TempDir disk;
  test_support::TempDir tmpfs{"/dev/shm"};
  std::unique_ptr<bench::NginxServer> server;
  std::unique_ptr<test_support::TestEndpoints> endpoints;
  std::string sha1;

  World() {
    const std::string body = pattern(file_bytes());
    bench::place(site / "www", {kPlainPath, kJarPath}, body);
    sha1 = *base::file_hash(site / "www" / kPlainPath.substr(1));
    auto listed = net::allowed_hosts();
    server = std::make_unique<bench::NginxServer>(
        site / "www", std::vector<std::string>(listed.begin(), listed.end()),
        "    location /v1/objects/ { limit_rate " + std::to_string(kRatePerRequest) + "; }\n");
    endpoints = std::make_unique<test_support::TestEndpoints>(server->port());
  }

  const fs::path& medium(bool on_tmpfs) const { return on_tmpfs ? tmpfs.path() : disk.path(); }
};

World& world() {
  static World instance;
  return instance;
}

net::Client client() {
  net::HttpClientSettings settings{"Vantlock/0.6.22", 10, 120, 4};
  return *net::state_client(settings);
}

std::string url(std::string_view host, const std::string& path) {
  return "https://" + std::string(host) + path;
}

using Clock = std::chrono::steady_clock;

// Seconds one fetch of ours took, or a negative number when it failed.
double kestrove_fetch(const std::string& address, const fs::path& target) {
  auto& w = world();
  fs::remove(target);
  const auto start = Clock::now();
  auto result =
      test_support::run_task(net::download_once(client(), address, target, w.sha1, nullptr));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result) std::fprintf(stderr, "ours failed: %s\n", result.error().c_str());
  fs::remove(target);
  return result ? seconds : -1;
}

double curl_tool_fetch(const std::string& address, const fs::path& target) {
  auto& w = world();
  fs::remove(target);
  const std::string connect_to = "::127.0.0.1:" + std::to_string(w.server->port());
  std::vector<std::string> args = {"curl",
                                   "-sS",
                                   "--fail",
                                   "--connect-to",
                                   connect_to,
                                   "--cacert",
                                   test_support::test_ca_file().string(),
                                   "-o",
                                   target.string(),
                                   address};
  const auto start = Clock::now();
  const bool ok = bench::run_tool(args);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove(target);
  return ok ? seconds : -1;
}

// Ours and curl in turns, so that a machine whose load changes treats both alike.
// Answers the medians in MB/s.
std::pair<double, double> side_by_side(const char* what, int rounds, const std::string& ours_url,
                                       const fs::path& ours_target, const std::string& curl_url,
                                       const fs::path& curl_target) {
  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    const double a = kestrove_fetch(ours_url, ours_target);
    const double b = curl_tool_fetch(curl_url, curl_target);
    if (a < 0 || b < 0) return {0, 0};
    ours.push_back(file_bytes() / a / 1e6);
    theirs.push_back(file_bytes() / b / 1e6);
  }
  const double a = bench::median(ours), b = bench::median(theirs);
  std::printf("%s: ours %.0f MB/s, curl %.0f MB/s (medians of %d)\n", what, a, b, rounds);
  return {a, b};
}

double sha1_speed() {
  test_support::TempDir dir;
  {
    const std::string block = pattern(64u << 20);
    std::FILE* out = std::fopen((dir / "big").c_str(), "wb");
    for (std::size_t written = 0; written < kHashBytes; written += block.size())
      std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
  }
  (void)base::file_hash(dir / "big");  // into the page cache
  std::vector<double> speeds;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    (void)base::file_hash(dir / "big");
    speeds.push_back(kHashBytes / std::chrono::duration<double>(Clock::now() - start).count() /
                     1e9);
  }
  return bench::median(speeds);
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::take_smoke_flag(argc, argv)) {
    auto& w = world();
    const bool ok = kestrove_fetch(url(net::kMavenCentralHost, kPlainPath),
                                   w.medium(true) / "libraries/big.jar") >= 0 &&
                    kestrove_fetch(url(net::kGameDownloadHost, kJarPath),
                                   w.medium(true) / "versions/big/big.jar") >= 0;
    return ok ? 0 : 1;
  }
  bool only_tmpfs = false;
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "tmpfs") {
      only_tmpfs = true;
    } else if (argument == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--smoke] [tmpfs] [--rounds N]\n", argv[0]);
      return 1;
    }
  }
  bench::require_programs({"nginx", "curl"});
  auto& w = world();
  std::printf("256 MiB from nginx on port %u (TLS, HTTP/2)\n", w.server->port());
  const std::string plain = url(net::kMavenCentralHost, kPlainPath);
  auto [tmpfs_ours, tmpfs_curl] =
      side_by_side("single stream, tmpfs", rounds, plain, w.medium(true) / "libraries/big.jar",
                   plain, w.medium(true) / "curl-big.jar");
  if (only_tmpfs) {
    const double ratio = tmpfs_curl > 0 ? tmpfs_ours / tmpfs_curl : 0;
    std::printf("single 256 MiB stream vs curl, tmpfs: %.2f (target >= 0.95)\n", ratio);
    return ratio >= 0.95 ? 0 : 2;
  }
  auto [disk_ours, disk_curl] =
      side_by_side("single stream, disk (ours flushes to the disk)", 5, plain,
                   w.medium(false) / "libraries/big.jar", plain, w.medium(false) / "curl-big.jar");
  const std::string jar = url(net::kGameDownloadHost, kJarPath);
  auto [segmented, limited_curl] = side_by_side("rate-limited client jar, tmpfs", 2, jar,
                                                w.medium(true) / "versions/big/big.jar", jar,
                                                w.medium(true) / "curl-limited.jar");
  const double sha1 = sha1_speed();

  const double single_ratio = tmpfs_curl > 0 ? tmpfs_ours / tmpfs_curl : 0;
  const double segmented_ratio = limited_curl > 0 ? segmented / limited_curl : 0;
  std::printf("single 256 MiB stream vs curl, tmpfs: %.2f (target >= 0.95)\n", single_ratio);
  std::printf("single 256 MiB stream vs curl, disk: %.2f\n",
              disk_curl > 0 ? disk_ours / disk_curl : 0);
  std::printf("segmented, %zu MiB/s per request, vs curl single stream: %.2f (target >= 1.5)\n",
              kRatePerRequest >> 20, segmented_ratio);
  std::printf("SHA-1: %.2f GB/s (target >= 1)\n", sha1);
  return single_ratio >= 0.95 && segmented_ratio >= 1.5 && sha1 >= 1 ? 0 : 2;
}
