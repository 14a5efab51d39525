#pragma once
// The file server of the download benchmarks: Debian's nginx, started by
// the benchmark on a free loopback port with TLS (a certificate of the test
// CA, made at start), keep-alive and HTTP/2 (or HTTP/1.1 alone, as many
// mirrors serve), its configuration, pid file,
// logs and temporary folders in a folder of its own. Nothing outside that
// folder and the served root is touched, and no privilege is needed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace test_support {
class HttpsFake;
}

namespace bench {

// In the quick mode the loopback fake of the tests serves the same files
// under the same names instead, so that no peer program is needed.
class NginxServer {
 public:
  // Serves the files under `root` for every host name in `host_names`;
  // `locations` are further location blocks of the server. Without `tls`
  // it serves plain HTTP/1.1; without `http2`, TLS with HTTP/1.1 alone.
  // With `log_connections` it logs the connection and host of every
  // request, for `connections_by_host`.
  NginxServer(std::filesystem::path root, std::vector<std::string> host_names,
              std::string locations = {}, bool tls = true, bool http2 = true,
              bool log_connections = false);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }

  // The connections that served requests since the last call, counted by
  // the host the requests named (empty without `log_connections`).
  std::map<std::string, std::size_t> connections_by_host();

 private:
  test_support::TempDir dir_;
  std::unique_ptr<test_support::HttpsFake> stand_in_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Places `bytes` at `path` under `root` (folders made as needed); further
// paths of the same bytes become hard links of the first.
void place(const std::filesystem::path& root, const std::vector<std::string>& paths,
           std::string_view bytes);

// The median of `values` (sorted in place).
double median(std::vector<double>& values);

// Runs a shell command line; true when it exited with 0.
bool run_command(const std::string& command);

// Runs a peer tool (curl, aria2c, …) to its end through the spawn layer, its
// output dropped; true when it exited with 0.
bool run_tool(const std::vector<std::string>& command);

// Ends the benchmark with a note when one of the programs it compares with
// or serves from is missing, except in the quick mode (Debian packages nginx, aria2, curl; they are
// not needed to build or test, so the setup script leaves them out).
void require_programs(const std::vector<std::string>& programs);

}  // namespace bench
