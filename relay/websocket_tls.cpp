#include "relay/websocket_tls.h"

#include <openssl/ssl.h>

#include <map>
#include <mutex>

namespace relay {

using namespace websocket_stream;

namespace {

// The TLS client settings for a trust set, shared by every connection while
// any uses them: each context holds its own copy of the system's trust store,
// about a megabyte, and a host or joiner opens a connection per game
// connection. A context is safe to share once it is set up.
std::shared_ptr<asio::ssl::context> client_tls(const std::string& ca_file) {
  static std::mutex mutex;
  static auto& shared = *new std::map<std::string, std::weak_ptr<asio::ssl::context>>();
  std::lock_guard lock(mutex);
  std::weak_ptr<asio::ssl::context>& entry = shared[ca_file];
  if (auto kept = entry.lock()) return kept;
  auto made = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code trust_error;
  made->set_default_verify_paths(trust_error);
  if (!ca_file.empty()) made->load_verify_file(ca_file, trust_error);
  made->set_verify_mode(asio::ssl::verify_peer);
  entry = made;
  return made;
}

}  // namespace

asio::awaitable<void> open_tls(const Address& address, std::unique_ptr<Connection>& into) {
  std::shared_ptr<asio::ssl::context> tls = client_tls(address.ca_file);
  asio::ssl::context& settings = *tls;
  auto connection = std::make_unique<StreamConnection<Secure>>(
      std::move(tls), co_await asio::this_coro::executor, settings);
  auto& secure = connection->ws().next_layer();
  SSL* ssl = secure.native_handle();
  // The name goes out for the server to choose its certificate, and the
  // certificate must carry it.
  if (!SSL_set_tlsext_host_name(ssl, address.host.c_str()) ||
      !SSL_set1_host(ssl, address.host.c_str()))
    co_return;
  if (!co_await connection->connect(address)) co_return;
  auto [tls_error] = co_await secure.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (tls_error) co_return;
  if (!co_await connection->handshake(address)) co_return;
  into = std::move(connection);
}

}  // namespace relay
