// The whole install of a realistic game version (3,000 assets of 1 to 20 KB,
// 40 libraries, a 20 MB client jar), timed end to end through the core's
// protocol, beside aria2c (-i list -j 16) and curl (--parallel, 16 at once;
// on disk followed by `sync -f`) fetching the same files from the same
// server in the same run. The server is nginx on a loopback port with TLS
// and HTTP/2; every tool writes into a folder on disk and then on tmpfs.
// Also reports the core's peak memory and the most threads it had during
// the install, the connections it opened and the CPU time of each tool, and
// the floor of ours: the file work the rules of a safe download ask beyond
// what curl does, measured in a plain loop, and a Java probe, added to
// curl's figures; and curl once more in the order an install must keep (its
// online check and the documents that name the files, one after another,
// before the files).
// `--smoke` installs a tiny release once from the tests' loopback fake,
// without the peers; `disk` or `tmpfs` as the argument runs that medium
// only, `http1` only the connections against a server of HTTP/1.1 alone
// (where every request in flight needs a connection of its own, as on many
// mirrors: the core, aria2c and curl on tmpfs, counted by the server);
// `--rounds N` takes the median of N rounds (5 by default); `--baseline
// CORE` also installs with another build of the core program in every
// round, for a before-and-after in one run; `--kill-probe N` kills N
// installs on disk at random moments and checks that every installed file
// found afterwards holds exactly its bytes. Build with
// -DKESTROVE_TESTING=ON -DKESTROVE_SANITIZE=OFF -DKESTROVE_BENCH=ON
// -DCMAKE_BUILD_TYPE=Release.
//
// Targets: on disk at most 1.5x curl's time (with its `sync -f`) and 2x its
// CPU time, and 0.25x aria2c's time; on tmpfs at most 1.0x curl's time,
// 1.3x its CPU time and 0.5x aria2c's time, with a peak of at most 32 MB;
// over HTTP/1.1 at most as many connections as the parallelism (16); CPU
// time at most aria2c's.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/nginx_server.h"
#include "bench/smoke.h"
#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/base/uuid.h"
#include "core/net/mirrors.h"
#include "core/net/service_addresses.h"
#include "core/net/transfer_files.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kParallel = 16;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

std::string path_of(const std::string& url) {
  return url.substr(url.find('/', 8));
}

// User and system time of a running process so far, with that of the
// children it has waited for (the install's Java probe).
double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long ticks = 0;
  // After the name: state is field 3; utime, stime, cutime and cstime are
  // fields 14 to 17.
  for (int i = 3; i <= 17 && fields >> field; ++i)
    if (i >= 14) ticks += std::stol(field);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User and system time of the waited-for children so far.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Connections nginx has accepted so far (this request's own among them),
// from its status page; -1 without it.
constexpr const char* kStatusPath = "/kestrove-bench-status";
long accepted_connections(std::uint16_t port, const fs::path& scratch) {
  const fs::path page = scratch / "nginx-status";
  if (!bench::run_tool({"curl", "-sS", "--fail", "--cacert", test_support::test_ca_file().string(),
                        "-o", page.string(),
                        "https://localhost:" + std::to_string(port) + kStatusPath}))
    return -1;
  // "Active connections: 1\nserver accepts handled requests\n 12 12 40\n..."
  std::istringstream lines(test_support::read_file(page));
  std::string line;
  for (int i = 0; i < 3 && std::getline(lines, line); ++i) {
  }
  std::istringstream numbers(line);
  long accepted = -1;
  numbers >> accepted;
  return accepted;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  long connections = -1;                  // opened by the core during the install, by its count
  long accepted = -1;                     // connections the server accepted during the run
  double batch_start = 0, batch_end = 0;  // the file batch, from the request
  double java = 0;                        // the Java step began
  long peak_kib = 0;
  long anon_kib = 0, file_kib = 0;  // resident at the end: the heap and stacks, the mapped program
  long most_threads = 0;
  bool ok = false;
};

Run ours(const test_support::GameRelease& release, const fs::path& medium,
         const fs::path& core_exe = KESTROVE_CORE_EXE) {
  test_support::TempDir home(medium);
  const fs::path data = home / "data";
  fs::create_directories(data);
  const json::value file = {{"settings", {{"download_threads", kParallel}}},
                            {"instances", json::array()},
                            {"format_version", 4}};
  test_support::write_file(data / "state.json", json::pretty(file));
  test_support::CoreLaunch launch;
  launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
  launch.working_dir = home.path();
  test_support::CoreProcess core(core_exe, launch);
  core.read_line();

  std::atomic<bool> sampling{true};
  std::atomic<long> most_threads{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      long threads = status_kib(core.pid(), "Threads:");
      most_threads.store(std::max(most_threads.load(), threads));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  Run run;
  const auto start = Clock::now();
  const json::value request = {
      {"id", 1},
      {"command", "install_instance"},
      {"arguments", {{"name", "Bench"}, {"version", release.version}, {"loader", "vanilla"}}}};
  core.send(json::compact(request));
  while (true) {
    const std::optional<json::value> frame = core.read_frame(std::chrono::seconds(600));
    if (!frame) break;
    const json::value* payload = json::member(*frame, "payload");
    const bool progress = json::text_member(*frame, "event") == "job-progress" && payload;
    const auto label = progress ? json::text_member(*payload, "label") : std::nullopt;
    if (label == "下载并校验游戏文件") {
      if (run.batch_start == 0) run.batch_start = seconds_since(start);
      run.batch_end = seconds_since(start);
    }
    if (label == "检查并准备 Java") run.java = seconds_since(start);
    if (progress && json::bool_member(*payload, "done") == true) {
      run.seconds = seconds_since(start);
      run.cpu = cpu_seconds_of(core.pid());
      if (const json::value* opened = json::member(*payload, "connections_opened");
          opened && opened->is_number())
        run.connections = static_cast<long>(opened->to_number<double>());
      const json::value* error = json::member(*payload, "error");
      run.ok = !error || error->is_null();
      if (!run.ok) std::fprintf(stderr, "install failed: %s\n", json::compact(*error).c_str());
      break;
    }
    if (json::text_member(*frame, "type") == "response" && json::member(*frame, "error")) {
      std::fprintf(stderr, "install refused: %s\n", json::compact(*frame).c_str());
      break;
    }
  }
  sampling.store(false);
  sampler.join();
  run.peak_kib = status_kib(core.pid(), "VmHWM:");
  run.anon_kib = status_kib(core.pid(), "RssAnon:");
  run.file_kib = status_kib(core.pid(), "RssFile:");
  run.most_threads = most_threads.load();
  return run;
}

// Debian's bundle of the system's CAs (OpenSSL's default file).
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// What the peers trust: the system's CAs and the test CA in one file, as
// the core trusts them, so each tool reads the system's bundle once as any
// client of the public internet does (about 30 ms of OpenSSL's parsing
// here), instead of only the one test CA.
const fs::path& peer_trust() {
  static test_support::TempDir folder;
  static const fs::path file = [] {
    const fs::path path = folder / "trust.pem";
    std::string bundle;
    if (fs::exists(kSystemBundle)) bundle = test_support::read_file(kSystemBundle);
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    test_support::write_file(path, bundle + test_support::read_file(test_support::test_ca_file()));
    return path;
  }();
  return file;
}

Run aria2c(const test_support::GameRelease& release, std::uint16_t port, const fs::path& medium) {
  test_support::TempDir home(medium);
  std::string list;
  for (const auto& file : release.files) {
    const std::string path = path_of(file.url);
    list += "https://localhost:" + std::to_string(port) + path + "\n";
    list += "  out=" + path.substr(1) + "\n";
    list += "  checksum=sha-1=" + test_support::sha1_hex(file.body) + "\n";
  }
  test_support::write_file(home / "list", list);
  const std::string command =
      "aria2c -q -i '" + (home / "list").string() + "' -j " + std::to_string(kParallel) +
      " --dir='" + (home / "out").string() + "' --ca-certificate='" + peer_trust().string() +
      "' --file-allocation=none --auto-file-renaming=false --allow-overwrite=true";
  Run run;
  const double cpu = children_cpu_seconds();
  const auto start = Clock::now();
  run.ok = bench::run_command(command);
  run.seconds = seconds_since(start);
  run.cpu = children_cpu_seconds() - cpu;
  return run;
}

// The documents an install reads before it knows its files: the manifest
// names the version's document, which names the asset index.
constexpr std::size_t kDocuments = 3;

// curl fetching the release's files, all in parallel; or, `in_order`, as
// an install must: a HEAD of the reachability probe's address (its online
// check), then the documents one after another on one connection, then the
// rest in parallel. That takes two processes: the first trusts the test CA
// alone, so that the system's bundle is read once, as in one process.
Run curl_tool(const test_support::GameRelease& release, std::uint16_t port, const fs::path& medium,
              bool in_order = false) {
  test_support::TempDir home(medium);
  const std::string origin = "https://localhost:" + std::to_string(port);
  const std::string ca = " --cacert '" + peer_trust().string() + "'";
  const std::string first_ca = " --cacert '" + test_support::test_ca_file().string() + "'";
  std::string config, documents;
  for (std::size_t i = 0; i < release.files.size(); ++i) {
    const std::string path = path_of(release.files[i].url);
    if (in_order && i < kDocuments) {
      documents += " --next -sS --fail --create-dirs" + first_ca + " -o '" +
                   (home / "out").string() + path + "' '" + origin + path + "'";
      continue;
    }
    config += "url = \"" + origin + path + "\"\n";
    config += "output = \"" + (home / "out").string() + path + "\"\n";
  }
  test_support::write_file(home / "config", config);
  const std::string command =
      "curl -sS --no-progress-meter --fail --create-dirs --parallel --parallel-max " +
      std::to_string(kParallel) + ca + " -K '" + (home / "config").string() + "'";
  Run run;
  const double cpu = children_cpu_seconds();
  const auto start = Clock::now();
  // On a disk the files are only done once they are on it, as ours are.
  const bool disk = !net::on_memory_file_system(medium);
  run.ok = (!in_order || bench::run_command("curl -sS --fail -I -o /dev/null" + first_ca + " '" +
                                            origin + "/'" + documents)) &&
           bench::run_command(command) &&
           (!disk || bench::run_command("sync -f '" + home.path().string() + "'"));
  run.seconds = seconds_since(start);
  run.cpu = children_cpu_seconds() - cpu;
  return run;
}

// The least an install that keeps the rules of a safe download costs
// beyond curl's fetch of the same files, measured in a plain loop on one
// thread with every body already in memory. Per file: a look at the target,
// its folder, a temporary file beside it named with a fresh UUID, the
// write, the SHA-1 of the bytes and the rename onto the target. The client
// jar arrives as four segment files, merged through a buffer of 8 KiB into
// its temporary file. On a disk the temporary files are flushed together
// (one syncfs) before the renames. The same loop writing each body straight
// onto its target (its folder made), as curl does, is taken from it: the
// rest, added to curl's figures, is the floor of ours. A Java probe
// (`java -version`, which the install's look-up runs once) is measured
// beside it.
struct Floor {
  double seconds = 0, cpu = 0, java_cpu = 0;
  bool ok = false;
};

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool write_all(const fs::path& path, std::string_view bytes) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (file < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t wrote = ::write(file, bytes.data() + done, bytes.size() - done);
    ok = wrote > 0;
    if (ok) done += static_cast<std::size_t>(wrote);
  }
  return ::close(file) == 0 && ok;
}

// The four segments of `body` written apart, then copied in order into
// `temporary` through an 8 KiB buffer and removed.
bool merge_segments(const fs::path& temporary, std::string_view body) {
  const std::size_t chunk = (body.size() + 3) / 4;
  std::vector<fs::path> parts;
  for (std::size_t i = 0; i < 4; ++i) {
    parts.push_back(temporary.string() + ".segment-" + std::to_string(i));
    if (!write_all(parts.back(), body.substr(std::min(body.size(), i * chunk), chunk)))
      return false;
  }
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return false;
  bool ok = true;
  char buffer[8192];
  for (const fs::path& part : parts) {
    const int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    ok = ok && in >= 0;
    for (ssize_t got = 0; ok && (got = ::read(in, buffer, sizeof buffer)) > 0;)
      ok = ::write(out, buffer, static_cast<std::size_t>(got)) == got;
    if (in >= 0) ::close(in);
    ::unlink(part.c_str());
  }
  return ::close(out) == 0 && ok;
}

Floor file_work(const test_support::GameRelease& release, const fs::path& medium, bool safe) {
  test_support::TempDir home(medium);
  const bool disk = !net::on_memory_file_system(medium);
  Floor floor;
  std::vector<std::string> expected;
  if (safe)
    for (const auto& file : release.files) expected.push_back(base::sha1_hex(file.body));
  const double cpu = thread_cpu_seconds();
  const auto start = Clock::now();
  std::vector<std::pair<fs::path, fs::path>> renames;
  for (std::size_t index = 0; index < release.files.size(); ++index) {
    const auto& file = release.files[index];
    const fs::path target = home.path().string() + "/out" + path_of(file.url);
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (!safe) {
      if (error || !write_all(target, file.body)) return floor;
      continue;
    }
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) return floor;
    fs::path temporary = target;
    temporary.replace_extension("part-" + base::new_uuid_v4());
    const bool segmented = target.extension() == ".jar" && file.body.size() >= (16u << 20);
    if (error ||
        !(segmented ? merge_segments(temporary, file.body) : write_all(temporary, file.body)))
      return floor;
    // Compared, as the transfer compares it, with the digest the version data gives.
    if (base::sha1_hex(file.body) != expected[index]) return floor;
    if (disk) {
      renames.emplace_back(std::move(temporary), target);
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
      return floor;
    }
  }
  if (disk) {
    const int folder = ::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = folder >= 0 && ::syncfs(folder) == 0;
    if (folder >= 0) ::close(folder);
    if (!flushed) return floor;
    for (const auto& [from, to] : renames)
      if (::rename(from.c_str(), to.c_str()) != 0) return floor;
  }
  floor.seconds = seconds_since(start);
  floor.cpu = thread_cpu_seconds() - cpu;
  floor.ok = true;
  return floor;
}

Floor file_work_floor(const test_support::GameRelease& release, const fs::path& medium) {
  Floor safe = file_work(release, medium, true);
  const Floor plain = file_work(release, medium, false);
  safe.ok = safe.ok && plain.ok;
  safe.seconds -= plain.seconds;
  safe.cpu -= plain.cpu;
  const double java = children_cpu_seconds();
  safe.ok = bench::run_command("java -version 2>/dev/null") && safe.ok;
  safe.java_cpu = children_cpu_seconds() - java;
  return safe;
}

// Installs killed with SIGKILL at a random moment, each in a fresh folder
// on disk: every installed file that is there afterwards must hold exactly
// its bytes (a file is renamed into place only once it is on the disk).
// Answers the number of bad files, or -1 when a run could not be judged.
long kill_probe(const test_support::GameRelease& release, int kills) {
  std::mt19937 random(std::random_device{}());
  // The kills fall anywhere in the span of a whole install on this machine
  // now, from the start of the core to a little past the install's end, so
  // that some come while the files are placed.
  const auto started = Clock::now();
  if (!ours(release, fs::temp_directory_path()).ok) return -1;
  const int span_us = static_cast<int>(seconds_since(started) * 1.2e6);
  long bad = 0, present = 0, complete = 0;
  for (int round = 0; round < kills; ++round) {
    test_support::TempDir home(fs::temp_directory_path());
    const fs::path data = home / "data";
    fs::create_directories(data);
    const json::value file = {{"settings", {{"download_threads", kParallel}}},
                              {"instances", json::array()},
                              {"format_version", 4}};
    test_support::write_file(data / "state.json", json::pretty(file));
    test_support::CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
    launch.working_dir = home.path();
    {
      test_support::CoreProcess core(KESTROVE_CORE_EXE, launch);
      core.read_line();
      const json::value request = {
          {"id", 1},
          {"command", "install_instance"},
          {"arguments", {{"name", "Bench"}, {"version", release.version}, {"loader", "vanilla"}}}};
      core.send(json::compact(request));
      // Its reports are read meanwhile: a core whose output nobody reads
      // stops at its next report once the pipe is full.
      std::atomic<bool> killed{false};
      std::thread reader([&] {
        while (!killed.load()) (void)core.read_frame(std::chrono::milliseconds(100));
      });
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, span_us)(random)));
      ::kill(core.pid(), SIGKILL);
      killed.store(true);
      reader.join();
    }
    std::size_t found = 0;
    for (const auto& [relative, content] : release.installed) {
      const fs::path path = data / "cache" / relative;
      std::error_code missing;
      if (!fs::exists(path, missing)) continue;
      ++present;
      ++found;
      if (test_support::read_file(path) != content) {
        ++bad;
        std::printf("kill %d: %s differs from its bytes\n", round, relative.c_str());
      }
    }
    complete += found == release.installed.size();
  }
  std::printf(
      "kill probe: %d kills over %.2f s, %ld files found in place (%ld kills after every file was "
      "placed), %ld bad\n",
      kills, span_us / 1e6, present, complete, bad);
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::take_smoke_flag(argc, argv);
  // `disk` or `tmpfs` runs only that medium (both by default).
  std::string only;
  int rounds = kRounds;
  std::optional<fs::path> baseline;
  int kills = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--kill-probe" && i + 1 < argc) {
      kills = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--baseline" && i + 1 < argc) {
      baseline = fs::path(argv[++i]);
    } else if (argument == "disk" || argument == "tmpfs" || argument == "http1") {
      only = argument;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--smoke] [disk|tmpfs|http1] [--rounds N] [--baseline CORE] "
                   "[--kill-probe KILLS]\n",
                   argv[0]);
      return 1;
    }
  }
  bench::require_programs({"nginx", "aria2c", "curl"});
  test_support::ReleaseShape shape{.version = "1.20.1",
                                   .assets = quick ? 40u : 3000u,
                                   .asset_min_bytes = 1024,
                                   .asset_max_bytes = 20 * 1024,
                                   .shared_assets = 0,
                                   .libraries = quick ? 4u : 40u,
                                   .library_bytes = 64 * 1024,
                                   .client_jar_bytes = quick ? 256u << 10 : 20u << 20};
  auto release = test_support::make_release(shape);

  // Every path a tool may ask for: the official one, and each mirror's.
  test_support::TempDir site;
  const fs::path www = site / "www";
  test_support::write_file(www / "index.html", "<html></html>");
  for (std::size_t i = 0; i < release.files.size(); ++i) {
    const auto& file = release.files[i];
    auto candidates =
        i == 0 ? net::metadata_candidates(file.url) : net::file_candidates(file.url, true);
    std::vector<std::string> paths{path_of(file.url)};
    for (const auto& candidate : candidates) paths.push_back(path_of(candidate));
    bench::place(www, paths, file.body);
  }
  auto hosts = test_support::service_hosts();
  hosts.push_back("localhost");
  const std::string status_location =
      std::string("    location = ") + kStatusPath + " { stub_status; }\n";
  bench::NginxServer server(www, hosts, status_location);
  test_support::TempDir scratch;
  // Each tool's run with the connections the server accepted meanwhile
  // (less the second status request's own).
  auto counted = [&](auto run) {
    const long before = accepted_connections(server.port(), scratch.path());
    Run done = run();
    const long after = accepted_connections(server.port(), scratch.path());
    if (before >= 0 && after >= 0) done.accepted = after - before - 1;
    return done;
  };
  std::optional<test_support::TestEndpoints> endpoints(std::in_place, server.port());

  std::size_t bytes = 0;
  for (const auto& file : release.files) bytes += file.body.size();
  std::printf("files: %zu, %.1f MB, parallelism %d, nginx on port %u (TLS, HTTP/2)\n",
              release.files.size(), bytes / 1e6, kParallel, server.port());

  if (kills > 0) return kill_probe(release, kills) == 0 ? 0 : 2;

  if (quick) {
    const Run o = ours(release, "/dev/shm");
    std::printf("smoke: ours %s, %ld connections opened\n", o.ok ? "installed" : "FAILED",
                o.connections);
    return o.ok ? 0 : 1;
  }

  bool met = true;
  const std::pair<const char*, fs::path> media[] = {{"disk", fs::temp_directory_path()},
                                                    {"tmpfs", "/dev/shm"}};
  for (const auto& [medium, folder] : media) {
    if (!only.empty() && only != medium) continue;
    std::vector<double> ours_times, aria_times, curl_times, ours_cpu, aria_cpu, curl_cpu,
        base_times, base_cpu, ours_batch, floor_times, floor_cpu, java_cpu, in_order_times;
    long most_connections = 0;
    long peak = 0, most_threads = 0;
    for (int round = 0; round < rounds; ++round) {
      Run a = counted([&] { return aria2c(release, server.port(), folder); });
      Run c = counted([&] { return curl_tool(release, server.port(), folder); });
      const Run in_order = curl_tool(release, server.port(), folder, /*in_order=*/true);
      const Floor f = file_work_floor(release, folder);
      // The two builds of the core take turns at going first.
      Run b;
      if (baseline && round % 2 == 1) b = counted([&] { return ours(release, folder, *baseline); });
      Run o = counted([&] { return ours(release, folder); });
      if (baseline && round % 2 == 0) b = counted([&] { return ours(release, folder, *baseline); });
      if (!a.ok || !c.ok || !in_order.ok || !o.ok || !f.ok || (baseline && !b.ok)) {
        std::printf(
            "%s round %d failed (ours %d, aria2c %d, curl %d, curl in order %d, floor %d, "
            "baseline %d)\n",
            medium, round, o.ok, a.ok, c.ok, in_order.ok, f.ok, baseline ? b.ok : 1);
        return 1;
      }
      if (baseline) {
        std::printf(
            "%s round %d: baseline %.2f s (files %.2f to %.2f s; peak %ld KiB, at the end %ld KiB "
            "anonymous; %ld connections, CPU %.2f s)\n",
            medium, round, b.seconds, b.batch_start, b.batch_end, b.peak_kib, b.anon_kib,
            b.connections, b.cpu);
        base_times.push_back(b.seconds);
        base_cpu.push_back(b.cpu);
      }
      std::printf(
          "%s round %d: ours %.2f s (files %.2f to %.2f s, Java from %.2f s; peak %ld KiB, at the "
          "end %ld KiB anonymous and %ld KiB of mapped files; %ld "
          "threads, %ld connections by its count, %ld accepted by nginx, CPU %.2f s), aria2c %.2f "
          "s "
          "(%ld connections, CPU %.2f s), curl %.2f s (%ld connections, CPU %.2f s)\n",
          medium, round, o.seconds, o.batch_start, o.batch_end, o.java, o.peak_kib, o.anon_kib,
          o.file_kib, o.most_threads, o.connections, o.accepted, o.cpu, a.seconds, a.accepted,
          a.cpu, c.seconds, c.accepted, c.cpu);
      ours_times.push_back(o.seconds);
      ours_cpu.push_back(o.cpu);
      ours_batch.push_back(o.batch_end - o.batch_start);
      floor_times.push_back(f.seconds);
      floor_cpu.push_back(f.cpu);
      java_cpu.push_back(f.java_cpu);
      aria_cpu.push_back(a.cpu);
      curl_cpu.push_back(c.cpu);
      most_connections = std::max({most_connections, o.connections, o.accepted});
      aria_times.push_back(a.seconds);
      curl_times.push_back(c.seconds);
      in_order_times.push_back(in_order.seconds);
      peak = std::max(peak, o.peak_kib);
      most_threads = std::max(most_threads, o.most_threads);
    }
    const double o = bench::median(ours_times), a = bench::median(aria_times),
                 c = bench::median(curl_times);
    const double ratio = o / a;
    const bool on_tmpfs = std::string_view(medium) == "tmpfs";
    const double aria_target = on_tmpfs ? 0.5 : 0.25;
    const double ours_cpu_median = bench::median(ours_cpu),
                 aria_cpu_median = bench::median(aria_cpu);
    std::printf(
        "%s median: ours %.2f s, aria2c %.2f s, curl %.2f s; ours/aria2c %.2f (target <= %.2f), "
        "ours/curl %.2f%s; "
        "peak memory %.1f MB (target < 60); most threads %ld; connections opened at most %ld "
        "(target <= %d); CPU ours %.2f s, aria2c %.2f s (target <= 1.0x)\n",
        medium, o, a, c, ratio, aria_target, o / c, on_tmpfs ? " (target <= 1.30)" : "",
        peak / 1024.0, most_threads, most_connections, kParallel + 4, ours_cpu_median,
        aria_cpu_median);
    if (baseline)
      std::printf(
          "%s median: baseline %.2f s (baseline/curl %.2f, baseline/aria2c %.2f, CPU %.2f s)\n",
          medium, bench::median(base_times), bench::median(base_times) / c,
          bench::median(base_times) / a, bench::median(base_cpu));
    const double curl_cpu_median = bench::median(curl_cpu);
    const double time_target = on_tmpfs ? 1.0 : 1.5, cpu_target = on_tmpfs ? 1.3 : 2.0;
    std::printf(
        "%s against curl%s: time %.2f s / %.2f s = %.2fx (target <= %.1fx); CPU %.2f s / %.2f s "
        "= %.2fx (target <= %.1fx)%s\n",
        medium, on_tmpfs ? "" : " and sync -f", o, c, o / c, time_target, ours_cpu_median,
        curl_cpu_median, ours_cpu_median / curl_cpu_median, cpu_target,
        on_tmpfs ? "; peak target <= 32 MB" : "");
    const double floor_cpu_median =
        curl_cpu_median + bench::median(floor_cpu) + bench::median(java_cpu);
    std::printf(
        "%s floor: the safe-download file work %.2f s (CPU %.2f s) and a Java probe (CPU %.2f s) "
        "beyond curl; curl with them: CPU %.2f s = %.2fx curl, ours %.2fx that; ours from the "
        "first file to the last %.2f s = %.2fx curl's whole run\n",
        medium, bench::median(floor_times), bench::median(floor_cpu), bench::median(java_cpu),
        floor_cpu_median, floor_cpu_median / curl_cpu_median, ours_cpu_median / floor_cpu_median,
        bench::median(ours_batch), bench::median(ours_batch) / c);
    const double in_order = bench::median(in_order_times);
    std::printf(
        "%s in the install's order (curl: the online check's HEAD, then the manifest, the "
        "version's document and the asset index one after another, then the rest in parallel): "
        "%.2f s = %.2fx curl; ours %.2fx that\n",
        medium, in_order, in_order / c, o / in_order);
    met = met && ratio <= aria_target && o / c <= time_target &&
          ours_cpu_median <= cpu_target * curl_cpu_median && peak <= (on_tmpfs ? 32 : 60) * 1024 &&
          most_connections <= kParallel + 4 && ours_cpu_median <= aria_cpu_median;
  }

  // The connections of the same install from a server of HTTP/1.1 alone.
  if (only.empty() || only == "http1") {
    bench::NginxServer http1(www, hosts, status_location, /*tls=*/true, /*http2=*/false,
                             /*log_connections=*/true);
    // The core's connections split: those of the downloads, and those of
    // its reachability probes (two hosts that serve nothing else, asked at
    // the command and again when the install begins).
    auto probe_host = [](std::string_view url) {
      url.remove_prefix(std::string_view("https://").size());
      return std::string(url.substr(0, url.find('/')));
    };
    const std::string probe_hosts[] = {probe_host(net::kReachabilityProbeChina),
                                       probe_host(net::kReachabilityProbeWorld)};
    auto split = [&](long& downloads, long& probes) {
      downloads = probes = 0;
      for (const auto& [host, count] : http1.connections_by_host())
        if (host != "localhost")  // the bench's own status requests
          (std::find(std::begin(probe_hosts), std::end(probe_hosts), host) != std::end(probe_hosts)
               ? probes
               : downloads) += static_cast<long>(count);
    };
    endpoints.reset();
    endpoints.emplace(http1.port());
    auto counted_http1 = [&](auto run) {
      const long before = accepted_connections(http1.port(), scratch.path());
      Run done = run();
      const long after = accepted_connections(http1.port(), scratch.path());
      if (before >= 0 && after >= 0) done.accepted = after - before - 1;
      return done;
    };
    std::vector<double> ours_connections, aria_connections, curl_connections, ours_times,
        curl_times, base_connections;
    long most = 0;
    for (int round = 0; round < rounds; ++round) {
      long downloads = 0, probes = 0, ignored = 0;
      Run a = counted_http1([&] { return aria2c(release, http1.port(), "/dev/shm"); });
      Run c = counted_http1([&] { return curl_tool(release, http1.port(), "/dev/shm"); });
      split(ignored, ignored);
      Run o = counted_http1([&] { return ours(release, "/dev/shm"); });
      split(downloads, probes);
      if (baseline) {
        long base_downloads = 0, base_probes = 0;
        Run b = counted_http1([&] { return ours(release, "/dev/shm", *baseline); });
        split(base_downloads, base_probes);
        std::printf(
            "http1 round %d: baseline %.2f s (%ld accepted by nginx: %ld of the downloads, %ld of "
            "the reachability probes)\n",
            round, b.seconds, b.accepted, base_downloads, base_probes);
        base_connections.push_back(static_cast<double>(base_downloads));
      }
      if (!a.ok || !c.ok || !o.ok) {
        std::printf("http1 round %d failed (ours %d, aria2c %d, curl %d)\n", round, o.ok, a.ok,
                    c.ok);
        return 1;
      }
      std::printf(
          "http1 round %d: ours %.2f s (%ld connections by its count, %ld accepted by nginx: %ld "
          "of the downloads, %ld of the reachability probes), aria2c %.2f s (%ld connections), "
          "curl %.2f s (%ld connections)\n",
          round, o.seconds, o.connections, o.accepted, downloads, probes, a.seconds, a.accepted,
          c.seconds, c.accepted);
      ours_connections.push_back(static_cast<double>(downloads));
      aria_connections.push_back(static_cast<double>(a.accepted));
      curl_connections.push_back(static_cast<double>(c.accepted));
      ours_times.push_back(o.seconds);
      curl_times.push_back(c.seconds);
      most = std::max(most, downloads);
    }
    std::printf(
        "http1 median: connections of the downloads ours %.0f (at most %ld; target <= %d), "
        "aria2c %.0f, curl %.0f; time ours %.2f s, curl %.2f s\n",
        bench::median(ours_connections), most, kParallel, bench::median(aria_connections),
        bench::median(curl_connections), bench::median(ours_times), bench::median(curl_times));
    if (baseline)
      std::printf("http1 median: connections of the downloads, baseline %.0f\n",
                  bench::median(base_connections));
    met = met && most <= kParallel;
  }
  return met ? 0 : 2;
}
