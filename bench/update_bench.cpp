// The launcher's own update, beside the tools that do the same work, in the
// same run:
// - a 128 MiB package downloaded from nginx on loopback TLS and its
//   minisign signature checked, beside curl fetching it plus `minisign -V`
//   (target: at most 1.15 times theirs);
// - the signature check alone, beside `minisign -V` of the same file
//   (target: at most 1.1 times);
// - a 150 MB launcher folder unpacked from its package and swapped in,
//   beside `bsdtar -xzf` of the same package (target: at most 1.0 times);
// - the peak memory of the whole run (target: under 160 MiB).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/nginx_server.h"
#include "bench/smoke.h"
#include "bench/timing.h"
#include "core/services/update/package_install.h"
#include "core/services/update_download.h"
#include "core/services/update_runtime.h"
#include "platform/platform_identity.h"
#include "tests/support/https_fake.h"
#include "tests/support/minisign_signer.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::seconds_since;

// A name for TLS and URLs only: both sides reach the loopback server under it, and the server is
// set up for the same name.
constexpr std::string_view kHost = "dl.example";
constexpr std::string_view kVersion = "0.7.0";

std::size_t package_bytes() {
  return bench::smoke() ? 1u << 20 : 128u << 20;
}
// Rounded up to whole 1 MiB files by Bundle: 150,000,000 bytes become 144 files, the smoke size 2.
std::size_t folder_bytes() {
  return bench::smoke() ? 2u << 20 : 150'000'000u;
}

// Bytes that do not compress to nothing.
std::string pattern(std::size_t bytes, unsigned seed) {
  // A fixed seed gives the same bytes in every run, so runs stay comparable.
  std::mt19937_64 random(seed);
  std::string out(bytes, '\0');
  // Whole words only, which keeps the copy inside `out`; up to 7 bytes at the end stay zero.
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    // The mask clears the top two bits of each byte, leaving values 0 to 63: six random bits in
    // eight, so packing can save about a quarter.
    const std::uint64_t word = random() & 0x3f3f3f3f3f3f3f3full;  // half-compressible
    std::memcpy(out.data() + i, &word, 8);
  }
  return out;
}

// For paths put into command strings: spaces survive, but the path itself must hold no single
// quote.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// What the download and verify cases share. Members are destroyed in reverse order, so the
// endpoints go before the server they point to, and the server before the folder it serves.
struct World {
  test_support::TempDir site;
  test_support::MinisignSigner signer{"release"};
  std::string package = pattern(package_bytes(), 1);
  std::unique_ptr<bench::NginxServer> server;
  std::unique_ptr<test_support::TestEndpoints> endpoints;
  std::string signature;

  // The order matters: the package must be in place and signed before it is offered, and the
  // endpoints need the port of a running server.
  World() {
    bench::place(site / "www", {"/k.bin"}, package);
    signature = signer.feed_signature(package, std::string(kVersion));
    server = std::make_unique<bench::NginxServer>(site / "www",
                                                  std::vector<std::string>{std::string(kHost)});
    endpoints = std::make_unique<test_support::TestEndpoints>(server->port());
    // The package is signed with a key made for this run, so the launcher's side has to be told to
    // trust it.
    endpoints->trust_update_key(signer.public_key());
    // minisign looks for the signature beside the file, under its name plus .minisig.
    test_support::write_file(site / "k.bin.minisig",
                             signer.sign(package, "version:" + std::string(kVersion)));
  }
  services::UpdateObject release() const {
    return {std::string(kVersion),
            "https://" + std::string(kHost) + "/k.bin",
            signature,
            signer.public_key(),
            {}};
  }
};

// Built on first use, because the package size depends on the smoke flag that main reads first.
// The full run calls it before any timing, so the setup is not counted.
World& world() {
  static World instance;
  return instance;
}

// Seconds for the launcher's download and check, or -1 on failure, the mark that all the timed
// functions share.
double ours_download() {
  services::UpdateRuntime runtime;
  test_support::RecordingApp app;
  app.updates = &runtime;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  auto got =
      test_support::run_task(services::download_verified(world().release(), app, cancel, false));
  const double seconds = seconds_since(start);
  if (!got) std::fprintf(stderr, "ours failed: %s\n", got.error().c_str());
  // A body of the wrong length counts as a failure too, so a short transfer cannot pass as a fast
  // one.
  return got && got->bytes.size() == package_bytes() ? seconds : -1;
}

double theirs_download() {
  auto& w = world();
  const fs::path target = w.site / "k.bin";
  // Without this, a file from an earlier round could stand in for one that curl failed to write.
  fs::remove(target);
  test_support::write_file(w.site / "k.bin.minisig",
                           w.signer.sign(w.package, "version:" + std::string(kVersion)));
  const auto start = Clock::now();
  // The empty host and port in --connect-to match any, so curl connects to loopback while TLS
  // still checks the certificate against kHost.
  const bool fetched = bench::run_tool(
      {"curl", "-sS", "--fail", "--connect-to", "::127.0.0.1:" + std::to_string(w.server->port()),
       "--cacert", test_support::test_ca_file().string(), "-o", target.string(),
       "https://" + std::string(kHost) + "/k.bin"});
  const bool checked = fetched && bench::run_command("minisign -V -q -p " + quoted(w.signer.pub()) +
                                                     " -m " + quoted(target));
  const double seconds = seconds_since(start);
  return checked ? seconds : -1;
}

// Checks the package already in memory, while the minisign side also starts a process and reads
// the file.
double ours_verify() {
  const auto start = Clock::now();
  const bool ok = services::verify(world().release(), world().package).has_value();
  return ok ? seconds_since(start) : -1;
}

// Needs the k.bin that theirs_download leaves behind, so it can only run after the download
// comparison.
double theirs_verify() {
  auto& w = world();
  const auto start = Clock::now();
  const bool ok = bench::run_command("minisign -V -q -p " + quoted(w.signer.pub()) + " -m " +
                                     quoted(w.site / "k.bin"));
  return ok ? seconds_since(start) : -1;
}

// A launcher folder of many files, packed by bsdtar.
struct Bundle {
  test_support::TempDir dir;
  std::string package;
  Bundle() {
    const fs::path content = dir / "content";
    fs::create_directories(content / "lib");
    std::string head = test_support::read_file(fs::read_symlink("/proc/self/exe")).substr(0, 64);
    test_support::write_file(content / "kestrove-quon-core", head);
    // Set before packing, since the archive records the file modes.
    fs::permissions(content / "kestrove-quon-core", fs::perms::owner_all);
    for (const std::string_view program : platform::this_platform().bundle_programs) {
      fs::create_directories((content / program).parent_path());
      test_support::write_file(content / program, head);
      fs::permissions(content / program, fs::perms::owner_all);
    }
    const std::size_t file = 1u << 20;
    // Each file has a seed of its own, so no two hold the same bytes.
    for (std::size_t i = 0; i * file < folder_bytes(); ++i)
      test_support::write_file(content / "lib" / ("part-" + std::to_string(i) + ".bin"),
                               pattern(file, 10 + static_cast<unsigned>(i)));
    bench::run_command("bsdtar -czf " + quoted(dir / "bundle.tar.gz") + " -C " + quoted(content) +
                       " .");
    package = test_support::read_file(dir / "bundle.tar.gz");
  }
};

// Creating and removing the target stay outside the timing, as in theirs_install.
double ours_install(const Bundle& bundle) {
  const fs::path target = bundle.dir / "Kestrove";
  fs::create_directories(target);
  const auto start = Clock::now();
  const auto& system = platform::this_platform();
  auto installed = services::update::install_package(bundle.package, target,
                                                     {system.core_program, system.bundle_programs},
                                                     fs::read_symlink("/proc/self/exe"));
  const double seconds = seconds_since(start);
  if (!installed) std::fprintf(stderr, "ours failed: %s\n", installed.error().text.c_str());
  fs::remove_all(target);
  return installed ? seconds : -1;
}

double theirs_install(const Bundle& bundle) {
  const fs::path target = bundle.dir / "unpacked";
  fs::create_directories(target);
  const auto start = Clock::now();
  const bool ok = bench::run_command("bsdtar -xzf " + quoted(bundle.dir / "bundle.tar.gz") +
                                     " -C " + quoted(target));
  const double seconds = seconds_since(start);
  fs::remove_all(target);
  return ok ? seconds : -1;
}

// Runs the two in turn, so that drift in the machine's speed touches both, and compares medians:
// 0.46 s against 0.40 s prints 1.15. The target is only printed; false means that a run failed,
// not that it was slow.
template <class A, class B>
bool side_by_side(const char* what, int rounds, A ours, B theirs, double target) {
  std::vector<double> a, b;
  for (int round = 0; round < rounds; ++round) {
    const double x = ours(), y = theirs();
    if (x < 0 || y < 0) return false;
    a.push_back(x);
    b.push_back(y);
  }
  const double ma = bench::median(a), mb = bench::median(b);
  std::printf("%s: ours %.3f s, theirs %.3f s, ratio %.2f (target %.2f; medians of %d)\n", what, ma,
              mb, ma / mb, target, rounds);
  return true;
}

// The highest resident size since the process began, which Linux gives in KiB. The tools run as
// child processes are not counted.
double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  // The smoke run does the launcher's half once each, with no comparison; any negative time makes
  // the exit code 1.
  if (bench::take_smoke_flag(argc, argv)) {
    Bundle bundle;
    return ours_download() >= 0 && ours_verify() >= 0 && ours_install(bundle) >= 0 ? 0 : 1;
  }
  bench::require_programs({"nginx", "curl", "minisign", "bsdtar"});
  std::printf("%zu MiB package from nginx on port %u (TLS)\n", package_bytes() >> 20,
              world().server->port());
  bool ok = side_by_side("download and verify vs curl + minisign -V", 5, ours_download,
                         theirs_download, 1.15);
  // A failed comparison skips the later ones, which also keeps this from running without the
  // downloaded file.
  ok = ok && side_by_side("verify vs minisign -V", 5, ours_verify, theirs_verify, 1.1);
  // Made only now, so packing the folder does not disturb the comparisons above; its package stays
  // in memory and counts towards the peak.
  Bundle bundle;
  std::printf("%.0f MB folder, %.0f MB package\n", folder_bytes() / 1e6,
              bundle.package.size() / 1e6);
  ok = ok && side_by_side(
                 "unpack and swap vs bsdtar -xzf", 5, [&] { return ours_install(bundle); },
                 [&] { return theirs_install(bundle); }, 1.0);
  std::printf(
      "peak memory of this run: %.0f MiB (target under 160, the benchmark's own copies "
      "of the package and folder included)\n",
      peak_mib());
  return ok ? 0 : 1;
}
