/*
 * Runs an HTTP or HTTPS server on a loopback port, with certificates signed by a test authority
 * made once per process. A request is logged, matched to a responder or a stored route, and
 * answered with that route's delays, redirects, ranges, false lengths, cuts, stalls or pacing.
 * Handlers run on the server's pool threads and share the log, the routes and the counters under
 * one mutex, whose condition variable also ends their pauses at shutdown. The endpoints object
 * writes a JSON file naming the fake's port and the authority's certificate, and points an
 * environment variable at it for as long as the object lives.
 */
#include "tests/support/https_fake.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/base/json.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

// The most a single call of the body provider sends, so the cut, stall and pacing rules are looked
// at again at least every 64 KiB.
constexpr std::size_t kPiece = 64 * 1024;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Throws, so a failed setup step ends the constructor or call it happens in and does not surface
// later as a puzzling handshake error.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  require(extension != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by `issuer` (itself when none).
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                      EVP_PKEY* issuer_key, const std::vector<std::string>& dns_names) {
  Cert cert(X509_new());
  require(cert != nullptr, "allocation");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 octets; DER would put a zero octet before a leading
  // byte of 0x80 or more.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Starting an hour in the past tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The subject must be filled in by now, because a certificate without an issuer takes a copy of
  // it as its issuer name.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  const bool is_ca = issuer == nullptr;
  add_extension(cert.get(), &context, NID_basic_constraints,
                is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(
      cert.get(), &context, NID_key_usage,
      is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  // Hashes the public key set above. The authority needs this identifier too: "keyid:always" below
  // copies it from the issuer and fails when the issuer has none.
  add_extension(cert.get(), &context, NID_subject_key_identifier, "hash");
  if (!is_ca) {
    add_extension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), &context, NID_ext_key_usage, "serverAuth");
    // Clients compare the host they asked for with these names, so a fake must be given every host
    // name it answers for over TLS; loopback is always included.
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const auto& host : dns_names) names += ",DNS:" + host;
    add_extension(cert.get(), &context, NID_subject_alt_name, names);
  }
  // Signing comes last because the signature covers all fields and extensions set before it.
  require(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

struct TestCa {
  TempDir folder;
  Key key;
  Cert cert;
  std::filesystem::path file;
  std::atomic<int> files_written{0};

  TestCa() {
    key.reset(EVP_EC_gen("P-256"));
    require(key != nullptr, "CA key");
    cert = make_certificate(key.get(), "Kestrove test CA", nullptr, nullptr, {});
    file = folder / "ca.pem";
    FILE* out = std::fopen(file.c_str(), "w");
    require(out != nullptr, "CA file");
    PEM_write_X509(out, cert.get());
    std::fclose(out);
  }
};

// Built on first use and shared by all fakes and endpoint files in the process, so one authority
// file verifies every server certificate made here.
TestCa& test_ca() {
  static TestCa ca;
  return ca;
}

// Turns "host:8443" into "host" and "[::1]:443" into "[::1]", so that lookups and the log do not
// depend on the port; a bracket that is never closed leaves the text unchanged.
std::string without_port(std::string host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

}  // namespace

const std::filesystem::path& test_ca_file() {
  return test_ca().file;
}

// Makes a fresh key and a certificate under the shared authority and writes both as PEM, for a
// server that loads its identity from files. Throws when either file cannot be opened or written.
void write_server_certificate(const std::vector<std::string>& host_names,
                              const std::filesystem::path& certificate,
                              const std::filesystem::path& key_file) {
  auto& ca = test_ca();
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "server key");
  Cert cert =
      make_certificate(key.get(), "Kestrove test server", ca.cert.get(), ca.key.get(), host_names);
  FILE* out = std::fopen(certificate.c_str(), "w");
  require(out != nullptr && PEM_write_X509(out, cert.get()) == 1, "certificate file");
  std::fclose(out);
  out = std::fopen(key_file.c_str(), "w");
  require(out != nullptr &&
              PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key file");
  std::fclose(out);
}

// A route with its body held apart. Handlers and body providers share ownership, so replacing a
// route while an answer is being sent leaves that answer intact.
struct HttpsFake::Served {
  FakeRoute route;
  std::shared_ptr<const std::string> body;
};

HttpsFake::HttpsFake(std::vector<std::string> host_names, bool tls, bool keeps_connections)
    : tls_(tls) {
  // A client that hangs up mid-body must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  auto& ca = test_ca();
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "server key");
  Cert cert =
      make_certificate(key.get(), "Kestrove test server", ca.cert.get(), ca.key.get(), host_names);
  if (tls)
    server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  else
    server_ = std::make_unique<httplib::Server>();
  require(server_->is_valid(), "server context");
  // Stalled answers hold a thread each; keep plenty for the others.
  server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
  // One request per connection: a client that keeps a connection open would
  // otherwise hold the fake's shutdown for the keep-alive time.
  server_->set_keep_alive_max_count(keeps_connections ? 100'000 : 1);
  // Limits how long an idle kept connection can hold up shutdown to about two seconds.
  if (keeps_connections) server_->set_keep_alive_timeout(2);
  server_->set_read_timeout(2, 0);
  server_->set_write_timeout(5, 0);
  // An answer's head and body go out as separate writes: held back for the
  // peer's delayed acknowledgement, each answer on a kept connection would
  // wait about 40 ms, as no real server's does.
  server_->set_tcp_nodelay(true);

  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    const std::string host = without_port(request.get_header_value("Host"));
    LoggedRequest logged{request.method,
                         host,
                         request.path,
                         request.get_header_value("Range"),
                         request.target,
                         request.body,
                         request.get_header_value("Content-Type"),
                         request.get_header_value("Authorization"),
                         request.get_header_value("Cookie"),
                         {request.headers.begin(), request.headers.end()},
                         request.remote_addr};
    Responder responder;
    HostResponder host_responder;
    {
      // The lock covers only logging and copying the responders. They are called after its
      // release, so they may use the fake's own methods, which take the same non-recursive mutex,
      // and a slow one does not block other requests.
      std::lock_guard lock(mutex_);
      log_.push_back(logged);
      if (auto it = responders_.find({host, request.path}); it != responders_.end())
        responder = it->second;
      if (auto it = host_responders_.find(host); it != host_responders_.end())
        host_responder = it->second;
    }
    std::shared_ptr<const Served> served;
    // A responder for the exact path wins and the host's responder is then not asked. A host
    // responder may return nothing, which falls through to the stored routes and finally to 404.
    if (responder) {
      served = serve(responder(logged));
    } else if (host_responder) {
      if (std::optional<FakeRoute> answer = host_responder(logged))
        served = serve(std::move(*answer));
    }
    if (!served) served = find(host, request.path);
    if (!served) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    const FakeRoute& route = served->route;
    // A false result from pause means the fake is shutting down, so the request is given up with
    // 503.
    if (route.head_delay > std::chrono::milliseconds::zero() && !pause(route.head_delay)) {
      response.status = 503;
      return;
    }
    if (route.stall_head) {
      pause(route.stall_time);
      response.status = 503;
      return;
    }
    // The fake answers ranges itself, including wrongly.
    auto ranges = request.ranges;
    // httplib would otherwise cut the answer to the requested range itself after the handler
    // returns; the copy above keeps the ranges for the code below.
    const_cast<httplib::Request&>(request).ranges.clear();
    for (const auto& [name, value] : route.headers) response.set_header(name, value);
    if (!route.redirect_to.empty()) {
      response.status = route.redirect_status;
      response.set_header("Location", route.redirect_to);
      return;
    }
    response.status = route.status;
    response.set_header("Accept-Ranges",
                        route.accept_ranges.empty() ? "none" : route.accept_ranges);

    const std::string& body = *served->body;
    std::size_t first = 0;
    std::size_t length = body.size();
    // Only a single range on a plain 200 route is honoured. Several ranges, an empty body or a
    // route that ignores ranges get the ordinary full answer.
    if (ranges.size() == 1 && route.status == 200 && route.ranges != FakeRoute::Ranges::kIgnore &&
        !body.empty()) {
      // httplib marks a missing bound with -1. For a 1000-byte body, "bytes=-200" gives 800 to
      // 999, "bytes=900-" gives 900 to 999, and "bytes=900-5000" is cut to 900 to 999.
      auto [from, to] = ranges.front();
      std::size_t start, end;
      if (from < 0) {  // the last `to` bytes
        start = body.size() - std::min<std::size_t>(static_cast<std::size_t>(to), body.size());
        end = body.size() - 1;
      } else {
        start = static_cast<std::size_t>(from);
        end = to < 0 ? body.size() - 1
                     : std::min<std::size_t>(static_cast<std::size_t>(to), body.size() - 1);
      }
      // A start at the very end is refused too, so a client that resumes an already complete file
      // gets 416.
      if (start > end || start >= body.size()) {
        response.status = 416;
        return;
      }
      first = start;
      length = end - start + 1;
      // A wrong range sends the right bytes under a header that is off by one: bytes 100 to 199
      // are announced as 101 to 200.
      const std::size_t shift = route.ranges == FakeRoute::Ranges::kWrong ? 1 : 0;
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(start + shift) + "-" +
                                               std::to_string(end + shift) + "/" +
                                               std::to_string(body.size()));
    }
    // The declared length may differ from the real one. With 300 real bytes, declaring 500
    // announces 500 and ends the body early at 300, while declaring 200 sends just the first 200.
    const std::uint64_t declared = route.declared_length.value_or(length);
    const std::size_t available =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, declared));
    const auto started = std::chrono::steady_clock::now();
    // The body is under way until the server lets go of its provider: after
    // the last byte, or once the client hung up or the fake gave it up.
    struct Sending {
      HttpsFake* fake;
      explicit Sending(HttpsFake* f) : fake(f) {
        std::lock_guard lock(fake->mutex_);
        // The count is raised inside the comparison, so the peak includes the body that is
        // starting now.
        fake->most_bodies_sending_ = std::max(fake->most_bodies_sending_, ++fake->bodies_sending_);
      }
      ~Sending() {
        std::lock_guard lock(fake->mutex_);
        --fake->bodies_sending_;
      }
    };
    // httplib may copy the provider; the shared Sending makes all copies count as one body,
    // released when the last copy goes. Offsets passed in are relative to the start of the range,
    // not of the whole body.
    auto provide = [this, served, first, available, started,
                    sending = std::make_shared<const Sending>(this)](
                       std::size_t offset, std::size_t wanted, httplib::DataSink& sink) {
      const FakeRoute& r = served->route;
      if (offset >= available) return false;  // a lying length: the body ends early
      std::size_t piece = std::min({wanted, kPiece, available - offset});
      // Trimming the piece makes the cut exact: with a cut after 100000 bytes the pieces are at
      // most 65536 and 34464, and the next call returns false, which drops the connection.
      if (r.cut_after) {
        if (offset >= *r.cut_after) return false;
        piece = std::min(piece, *r.cut_after - offset);
      }
      // The bytes before the stall point go out in full, then the connection stays silent for the
      // stall time and is dropped.
      if (r.stall_after) {
        if (offset >= *r.stall_after) {
          pause(r.stall_time);
          return false;
        }
        piece = std::min(piece, *r.stall_after - offset);
      }
      // Sends about 50 pieces a second, at least one byte each. The due time is counted from the
      // start of the body, so delays do not add up: at 1000 bytes a second, the piece ending at
      // byte 500 leaves at 0.5 s.
      if (r.bytes_per_second) {
        piece = std::min(piece, std::max<std::size_t>(1, r.bytes_per_second / 50));
        auto due =
            started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(offset + piece) /
                                                        static_cast<double>(r.bytes_per_second)));
        if (!pause(due - std::chrono::steady_clock::now())) return false;
      }
      return sink.write(served->body->data() + first + offset, piece);
    };
    if (route.chunked) {
      response.set_chunked_content_provider(
          route.content_type, [provide, available](std::size_t offset, httplib::DataSink& sink) {
            // A chunked answer has no length to reach, so the end must be signalled; returning
            // false here would look like a broken connection.
            if (offset >= available) {
              sink.done();
              return true;
            }
            return provide(offset, kPiece, sink);
          });
    } else {
      response.set_content_provider(static_cast<std::size_t>(declared), route.content_type,
                                    provide);
    }
  };
  // httplib passes HEAD requests to the Get handlers as well, so they are logged and answered by
  // the same code.
  server_->Get(".*", handler);
  server_->Post(".*", handler);

  // Binding before the thread starts means the port is known once the constructor returns.
  int port = server_->bind_to_any_port("127.0.0.1");
  require(port > 0, "bind");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the server runs would be lost, and its thread never end:
  // a test that ends at once would wait for it for ever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsFake::~HttpsFake() {
  {
    // The flag is set under the mutex so that a handler about to wait cannot miss the wake-up.
    // This must come before stop and join, which would otherwise last as long as the longest
    // pause.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::size_t HttpsFake::most_bodies_at_once() const {
  std::lock_guard lock(mutex_);
  return most_bodies_sending_;
}

void HttpsFake::reset_most_bodies_at_once() {
  std::lock_guard lock(mutex_);
  // Starts from the bodies still under way, not from zero, since they count towards the next peak.
  most_bodies_sending_ = bodies_sending_;
}

std::shared_ptr<const HttpsFake::Served> HttpsFake::serve(FakeRoute route) {
  auto served = std::make_shared<Served>();
  served->body = std::make_shared<const std::string>(std::move(route.body));
  route.body.clear();
  served->route = std::move(route);
  return served;
}

// Replaces what was stored for this host and path, so its turns start over; the single answer is
// then repeated for all requests.
void HttpsFake::route(std::string host, std::string path, FakeRoute route) {
  auto served = serve(std::move(route));
  std::lock_guard lock(mutex_);
  routes_[{std::move(host), std::move(path)}] = Turns{{std::move(served)}};
}

void HttpsFake::route_url(std::string_view url, std::vector<FakeRoute> turns) {
  constexpr std::string_view kScheme = "https://";
  // An empty list is refused here because find takes the last turn as size minus one.
  if (!url.starts_with(kScheme) || turns.empty()) throw std::invalid_argument("fake route URL");
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  std::string host(url.substr(0, slash));
  std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // The query goes before decoding, so an encoded question mark stays part of the path:
  // "/a%20b?x=1" is stored as "/a b". Passing false below leaves a plus sign as it is.
  if (auto query = path.find('?'); query != std::string::npos) path.resize(query);
  // Requests are routed by their decoded path.
  path = httplib::detail::decode_url(path, false);
  Turns routed;
  for (auto& turn : turns) routed.served.push_back(serve(std::move(turn)));
  std::lock_guard lock(mutex_);
  routes_[{std::move(host), std::move(path)}] = std::move(routed);
}

void HttpsFake::respond(std::string host, std::string path, Responder responder) {
  std::lock_guard lock(mutex_);
  responders_[{std::move(host), std::move(path)}] = std::move(responder);
}

void HttpsFake::respond_to_host(std::string host, HostResponder responder) {
  std::lock_guard lock(mutex_);
  host_responders_[std::move(host)] = std::move(responder);
}

// Tries the exact host first, then a route stored under an empty host, which serves any host. The
// turn counter keeps growing past the list, so with two turns, requests get 0, 1, 1 and so on.
std::shared_ptr<const HttpsFake::Served> HttpsFake::find(const std::string& host,
                                                         const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = routes_.find({host, path});
  if (it == routes_.end()) it = routes_.find({"", path});
  if (it == routes_.end()) return nullptr;
  Turns& turns = it->second;
  return turns.served[std::min(turns.next++, turns.served.size() - 1)];
}

// Waits up to the limit with the mutex released and returns false once the fake is stopping. A
// zero or negative limit does not wait but still reports the stop, which paced bodies running late
// depend on.
bool HttpsFake::pause(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mutex_);
  if (limit > std::chrono::nanoseconds::zero())
    wake_.wait_for(lock, limit, [this] { return stopping_; });
  return !stopping_;
}

std::vector<LoggedRequest> HttpsFake::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// An empty host or method matches any; the path must equal the decoded path without its query.
std::size_t HttpsFake::count(std::string_view host, std::string_view path,
                             std::string_view method) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
        return (host.empty() || r.host == host) && r.path == path &&
               (method.empty() || r.method == method);
      }));
}

// Clears only the log; the turns of the routes go on from where they were.
void HttpsFake::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<std::string> HttpsFake::urls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& request : log_)
    out.push_back((tls_ ? "https://" : "http://") + request.host + request.target);
  return out;
}

TestEndpoints::TestEndpoints(const HttpsFake& fake, std::vector<std::string> refused_hosts) {
  std::vector<std::string> connect_to;
  if (!refused_hosts.empty()) {
    // A bound socket that never listens refuses every connection to its port.
    refusing_socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port zero lets the system choose a free port, which getsockname then reads back. The socket
    // stays open until the destructor, so no other program can take the port meanwhile.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    require(
        refusing_socket_ >= 0 &&
            ::bind(refusing_socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(refusing_socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0,
        "refusing port");
    const auto refused_port = std::to_string(ntohs(address.sin_port));
    for (const auto& host : refused_hosts)
      connect_to.emplace_back(host + "::127.0.0.1:" + refused_port);
  }
  // The entries have the form of curl's connect-to list, where an empty host and port match any.
  // There the first match counts, so this catch-all follows the refused hosts.
  connect_to.push_back("::127.0.0.1:" + std::to_string(fake.port()));
  write(connect_to);
}

TestEndpoints::TestEndpoints(const std::vector<std::pair<std::string, const HttpsFake*>>& hosts) {
  std::vector<std::string> connect_to;
  for (const auto& [host, fake] : hosts)
    connect_to.push_back(host + "::127.0.0.1:" + std::to_string(fake->port()));
  write(connect_to);
}

TestEndpoints::TestEndpoints(std::uint16_t port) {
  write({"::127.0.0.1:" + std::to_string(port)});
}

void TestEndpoints::write(const std::vector<std::string>& connect_to) {
  auto& ca = test_ca();
  // The running number gives each object its own file, so nested ones do not overwrite each other.
  file_ = ca.folder / ("endpoints-" + std::to_string(ca.files_written++) + ".json");
  connect_to_ = connect_to;
  rewrite();
  // Keeps the outer value for the destructor to put back; nested objects therefore have to end in
  // reverse order of their creation.
  if (const char* old = std::getenv("KESTROVE_TEST_ENDPOINTS")) previous_ = old;
  ::setenv("KESTROVE_TEST_ENDPOINTS", file_.c_str(), 1);
}

void TestEndpoints::trust_agents(std::vector<std::string> digests) {
  agent_digests_ = std::move(digests);
  rewrite();
}

void TestEndpoints::trust_update_key(std::string public_key) {
  update_key_ = std::move(public_key);
  rewrite();
}

void TestEndpoints::set_memory(std::uint64_t total_mb, std::uint64_t available_mb,
                               std::string pressure) {
  memory_ = Memory{total_mb, available_mb, std::move(pressure)};
  rewrite();
}

// Writes the whole file from the stored fields, so the setters can be called in any order without
// losing each other's values. The update key and memory entries are left out until they are set.
void TestEndpoints::rewrite() {
  json::array hosts;
  for (const auto& entry : connect_to_) hosts.emplace_back(entry);
  json::array digests;
  for (const auto& digest : agent_digests_) digests.emplace_back(digest);
  json::value content = {{"connect_to", std::move(hosts)},
                         {"ca_file", test_ca().file.string()},
                         {"agent_sha256", std::move(digests)}};
  if (!update_key_.empty()) content.as_object()["update_public_key"] = update_key_;
  if (memory_)
    content.as_object()["memory"] = {{"total_mb", memory_->total_mb},
                                     {"available_mb", memory_->available_mb},
                                     {"pressure", memory_->pressure}};
  write_file(file_, json::compact(content));
}

TestEndpoints::~TestEndpoints() {
  if (previous_)
    ::setenv("KESTROVE_TEST_ENDPOINTS", previous_->c_str(), 1);
  else
    ::unsetenv("KESTROVE_TEST_ENDPOINTS");
  // The error code form of remove does not throw for a file that is already gone, as a destructor
  // must not.
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
  if (refusing_socket_ >= 0) ::close(refusing_socket_);
}

}  // namespace test_support
