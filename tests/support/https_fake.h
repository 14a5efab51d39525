#pragma once
// A loopback HTTPS server that stands in for outside services. It answers
// by host name and path, so one fake can play every host of a test; its
// certificate comes from a CA made when the test process starts. Routes can
// serve bytes, answer ranges or ignore them, stall, cut a body short, lie
// about the length, redirect and limit each connection's rate. GET and POST
// are answered alike; every request is logged, a POST with its body.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace test_support {

// The PEM file of this process's test CA.
const std::filesystem::path& test_ca_file();

// Writes a new key and a certificate for `host_names` (and localhost),
// signed by the test CA, as PEM files: for servers other than the fake.
void write_server_certificate(const std::vector<std::string>& host_names,
                              const std::filesystem::path& certificate,
                              const std::filesystem::path& key);

struct FakeRoute {
  enum class Ranges {
    kHonour,  // a single range gets 206 with its Content-Range
    kIgnore,  // ranges are ignored: 200 with the whole body
    kWrong,   // 206 with a Content-Range one byte off
  };

  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  std::string redirect_to;                                   // non-empty: a redirect to this URL
  int redirect_status = 302;

  Ranges ranges = Ranges::kHonour;
  std::string accept_ranges = "bytes";  // the advertised value; empty: "none"

  std::optional<std::uint64_t> declared_length;  // Content-Length unlike the body's
  bool chunked = false;                          // no Content-Length: the body goes chunked
  std::optional<std::size_t> cut_after;          // close after this many body bytes
  std::optional<std::size_t> stall_after;        // stop sending after this many body bytes
  bool stall_head = false;                       // send no response head
  std::chrono::milliseconds head_delay{0};       // wait this long before the head
  // How long a stall lasts before the fake gives up the connection; tests
  // that wait for a stall use shorter limits than this.
  std::chrono::milliseconds stall_time{3000};
  std::size_t bytes_per_second = 0;  // per request (per connection); 0: unlimited
};

struct LoggedRequest {
  std::string method;
  std::string host;  // without port
  std::string path;
  std::string range;   // the Range header, if any
  std::string target;  // the path and query as sent
  std::string body;    // what a POST sent
  std::string content_type;
  std::string authorization;
  std::string cookie;
  std::vector<std::pair<std::string, std::string>> headers;  // every request header
  std::string remote_address;                                // where the connection came from
};

class HttpsFake {
 public:
  // Serves TLS for `host_names` (and localhost) on a free loopback port;
  // plain HTTP when `tls` is false. A fake that keeps connections answers
  // any number of requests on one connection, as a real server does; the
  // others close each connection after one answer.
  explicit HttpsFake(std::vector<std::string> host_names, bool tls = true,
                     bool keeps_connections = false);
  ~HttpsFake();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  std::uint16_t port() const { return port_; }

  // Answers `path` on `host` (empty host: any host) with `route`.
  void route(std::string host, std::string path, FakeRoute route);
  // Answers the host and path of an "https://host/path" URL with `turns` in
  // order, the last one repeatedly.
  void route_url(std::string_view url, std::vector<FakeRoute> turns);

  // Answers `path` on `host` with what `responder` makes of each request, for
  // fakes that keep state between requests. It runs on the fake's threads,
  // without the fake's lock held; it takes precedence over route().
  using Responder = std::function<FakeRoute(const LoggedRequest&)>;
  void respond(std::string host, std::string path, Responder responder);
  // The same for every path of `host`, after the path responders; when it
  // gives nothing the routes answer.
  using HostResponder = std::function<std::optional<FakeRoute>(const LoggedRequest&)>;
  void respond_to_host(std::string host, HostResponder responder);

  std::vector<LoggedRequest> requests() const;
  // Requests for `path` on `host` (empty host: any), optionally of one method.
  std::size_t count(std::string_view host, std::string_view path,
                    std::string_view method = {}) const;
  void clear_log();
  // Every request as "https://host" followed by its target, in order.
  std::vector<std::string> urls() const;

  // The most response bodies the fake was sending at once, each from its
  // head to the end of the body or its abandonment: how many downloads a
  // client really ran side by side, wherever it keeps their bytes.
  std::size_t most_bodies_at_once() const;
  // Counts again from the bodies being sent now.
  void reset_most_bodies_at_once();

 private:
  struct Served;
  struct Turns {
    std::vector<std::shared_ptr<const Served>> served;
    std::size_t next = 0;
  };
  static std::shared_ptr<const Served> serve(FakeRoute route);
  std::shared_ptr<const Served> find(const std::string& host, const std::string& path);
  // Waits up to `limit`; false when the fake is stopping.
  bool pause(std::chrono::nanoseconds limit) const;

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = true;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Turns> routes_;
  std::map<std::pair<std::string, std::string>, Responder> responders_;
  std::map<std::string, HostResponder> host_responders_;
  std::vector<LoggedRequest> log_;
  std::size_t bodies_sending_ = 0;
  std::size_t most_bodies_sending_ = 0;
};

// Points the core's outbound connections somewhere else for its lifetime:
// writes a KESTROVE_TEST_ENDPOINTS file and sets the variable (restored after).
class TestEndpoints {
 public:
  // Every host and port goes to `fake`; `refused_hosts` first get a port that
  // refuses connections.
  explicit TestEndpoints(const HttpsFake& fake, std::vector<std::string> refused_hosts = {});
  // Each host goes to its own fake.
  explicit TestEndpoints(const std::vector<std::pair<std::string, const HttpsFake*>>& hosts);
  // Every host and port goes to this loopback port (a server other than the fake).
  explicit TestEndpoints(std::uint16_t port);
  ~TestEndpoints();
  TestEndpoints(const TestEndpoints&) = delete;
  TestEndpoints& operator=(const TestEndpoints&) = delete;

  // Lets the core trust authentication agents with these SHA-256 digests
  // beside the build's pinned ones.
  void trust_agents(std::vector<std::string> digests);
  // Lets the core check launcher updates with this public key (the base64
  // of a minisign public-key file) instead of the build's.
  void trust_update_key(std::string public_key);
  // Makes the core see this machine memory (MiB) and pressure word.
  void set_memory(std::uint64_t total_mb, std::uint64_t available_mb,
                  std::string pressure = "normal");

 private:
  void write(const std::vector<std::string>& connect_to);
  void rewrite();
  std::vector<std::string> connect_to_;
  std::vector<std::string> agent_digests_;
  std::string update_key_;
  struct Memory {
    std::uint64_t total_mb, available_mb;
    std::string pressure;
  };
  std::optional<Memory> memory_;
  std::filesystem::path file_;
  std::optional<std::string> previous_;
  int refusing_socket_ = -1;
};

}  // namespace test_support
