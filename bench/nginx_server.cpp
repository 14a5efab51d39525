/*
 * Serves a folder of files over loopback HTTP or HTTPS for benchmarks, and offers the small tools
 * they share for laying out files, running programs and taking medians. A full run writes an nginx
 * configuration into a temporary folder, spawns nginx on a free port and waits until that port
 * answers; a smoke run answers from an in-process fake instead. The constructor returns only once
 * the server can be used, and the destructor ends it. Connection counts come from the access log
 * nginx writes, so they exist only when logging was asked for.
 */
#include "bench/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/smoke.h"
#include "platform/spawn.h"
#include "tests/support/https_fake.h"

namespace bench {
namespace fs = std::filesystem;

namespace {

// Binding with port 0 lets the kernel choose an unused port, which getsockname then reads back.
// The probe is closed before returning so that nginx can bind the same number.
std::uint16_t free_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no free loopback port");
  ::close(probe);
  return ntohs(address.sin_port);
}

// A loopback connect is refused until something listens on the port, so success means the server's
// socket is open. No request is sent.
bool accepts(std::uint16_t port) {
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected =
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(client);
  return connected;
}

}  // namespace

NginxServer::NginxServer(fs::path root, std::vector<std::string> host_names, std::string locations,
                         bool tls, bool http2, bool log_connections) {
  // The fake ignores `locations`, `http2` and `log_connections`, so rate limits and connection
  // counts have no effect in a smoke run.
  if (smoke()) {
    stand_in_ =
        std::make_unique<test_support::HttpsFake>(host_names, tls, /*keeps_connections=*/true);
    port_ = stand_in_->port();
    for (const auto& host : host_names)
      stand_in_->respond_to_host(
          host,
          [root](const test_support::LoggedRequest& request)
              -> std::optional<test_support::FakeRoute> {
            // The request path starts with a slash, and joining an absolute path would replace
            // `root`; relative_path() strips it, so "/a/b.jar" becomes root/a/b.jar.
            fs::path file = root / fs::path(request.path).relative_path();
            if (request.path.ends_with('/')) file /= "index.html";
            std::error_code error;
            if (!fs::is_regular_file(file, error)) return test_support::FakeRoute{.status = 404};
            return test_support::FakeRoute{.body = test_support::read_file(file)};
          });
    return;
  }
  const fs::path dir = dir_.path();
  // The configuration points nginx's temporary paths here, so it needs no write access to its
  // built-in locations.
  for (const char* sub : {"tmp/client", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"})
    fs::create_directories(dir / sub);
  test_support::write_server_certificate(host_names, dir / "server.pem", dir / "server.key");
  port_ = free_port();
  const std::string d = dir.string();
  std::string config;
  // Workers of a master started by root would otherwise run as nobody, who
  // cannot read the benchmark's private folders.
  if (::geteuid() == 0) config += "user root;\n";
  // `daemon off` keeps the spawned process as the nginx master, so `pid_` stays the process to
  // signal and reap. `locations` is pasted verbatim into the server block and must hold complete
  // directives.
  config += "daemon off;\nworker_processes 4;\npid " + d + "/nginx.pid;\nerror_log " + d +
            "/error.log warn;\nevents { worker_connections 4096; }\nhttp {\n" +
            (log_connections ? "  log_format connections \"$connection $host\";\n  access_log " +
                                   d + "/connections.log connections;\n"
                             : std::string("  access_log off;\n")) +
            "  client_body_temp_path " + d + "/tmp/client;\n  proxy_temp_path " + d +
            "/tmp/proxy;\n"
            "  fastcgi_temp_path " +
            d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d +
            "/tmp/uwsgi;\n"
            "  scgi_temp_path " +
            d +
            "/tmp/scgi;\n  default_type application/octet-stream;\n"
            "  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
            "  keepalive_timeout 65;\n  keepalive_requests 100000;\n"
            "  server {\n    listen 127.0.0.1:" +
            std::to_string(port_) + (tls ? (http2 ? " ssl http2;\n" : " ssl;\n") : ";\n") +
            "    server_name _;\n" +
            (tls ? "    ssl_certificate " + d + "/server.pem;\n    ssl_certificate_key " + d +
                       "/server.key;\n    ssl_protocols TLSv1.2 TLSv1.3;\n"
                 : std::string()) +
            "    root " + root.string() + ";\n    location / { index index.html; }\n" + locations +
            "  }\n}\n";
  test_support::write_file(dir / "nginx.conf", config);

  // `-e` sends errors raised before the configuration is read to the same log, which the failure
  // message below quotes.
  std::vector<std::string> args = {"nginx",         "-p", d, "-c", d + "/nginx.conf", "-e",
                                   d + "/error.log"};
  platform::SpawnRequest request;
  request.program = "nginx";
  request.arguments.assign(args.begin() + 1, args.end());
  request.standard_output = platform::StandardStream::inherited();
  request.standard_error = platform::StandardStream::inherited();
  auto started = platform::spawn(request);
  if (!started) throw std::runtime_error("cannot start nginx");
  pid_ = started->pid;
  // Polls up to 500 times, 10 ms apart, so about 5 seconds at most.
  for (int i = 0; i < 500 && !accepts(port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!accepts(port_))
    throw std::runtime_error("nginx did not start: " + test_support::read_file(dir / "error.log"));
}

// Each call empties the log, so it counts the requests logged since the previous one. A set per
// host drops repeats: lines "5 a", "5 a", "7 a" give a = 2.
std::map<std::string, std::size_t> NginxServer::connections_by_host() {
  const fs::path log = dir_.path() / "connections.log";
  std::error_code missing;
  if (!fs::exists(log, missing)) return {};
  std::map<std::string, std::set<std::string>> seen;
  std::istringstream lines(test_support::read_file(log));
  // nginx appends to the emptied file at its new end.
  std::ofstream(log, std::ios::trunc).close();
  std::string connection, host;
  while (lines >> connection >> host) seen[host].insert(connection);
  std::map<std::string, std::size_t> counts;
  for (const auto& [name, connections] : seen) counts[name] = connections.size();
  return counts;
}

NginxServer::~NginxServer() {
  stand_in_.reset();
  // kill() with zero or a negative pid would signal a whole process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waits for the exit before the members, and with them the temporary folder, are destroyed.
  platform::reap(pid_);
}

// The first file created holds the bytes and later ones are hard links to it, so several paths
// cost the disk space of one. Existing files are left as they are and never become the link
// source.
void place(const fs::path& root, const std::vector<std::string>& paths, std::string_view bytes) {
  std::optional<fs::path> first;
  for (const auto& path : paths) {
    const fs::path file = root / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    if (fs::exists(file)) continue;
    if (first) {
      fs::create_hard_link(*first, file);
    } else {
      test_support::write_file(file, bytes);
      first = file;
    }
  }
}

void require_programs(const std::vector<std::string>& programs) {
  if (smoke()) return;
  for (const auto& program : programs) {
    if (run_command("command -v '" + program + "' >/dev/null 2>&1")) continue;
    std::fprintf(stderr, "this benchmark needs %s (apt-get install nginx aria2 curl)\n",
                 program.c_str());
    std::exit(1);
  }
}

// Sorts the caller's vector in place. An even count yields the upper middle value: {4, 1, 3, 2}
// gives 3; an empty one gives 0.
double median(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Runs the program without a shell and blocks until it ends; death by a signal counts as failure,
// as does a nonzero exit.
bool run_tool(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  platform::SpawnRequest request;
  request.program = command.front();
  request.arguments.assign(command.begin() + 1, command.end());
  auto started = platform::spawn(request);
  if (!started) return false;
  auto status = platform::reap(started->pid);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool run_command(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
