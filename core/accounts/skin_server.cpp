#include "core/accounts/skin_server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <vector>

#include "core/base/owned_tasks.h"
#include "core/base/utf8.h"
#include "core/net/listening.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace accounts {

namespace {

constexpr std::size_t kConnectionsAtOnce = 8;
constexpr std::size_t kRequestBytes = 16'384;
constexpr std::chrono::seconds kReadTime{3};
constexpr std::string_view kProfilePrefix = "/sessionserver/session/minecraft/profile/";
constexpr std::string_view kLookupPrefix = "/api/users/profiles/minecraft/";
constexpr std::string_view kTexturePrefix = "/textures/";

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The request path: the second white-space token of the first line, cut
// before its first "?".
std::string request_path(std::string_view request) {
  const std::string text = base::utf8::lossy(request);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> tokens;
  std::size_t token_start = std::string_view::npos;
  for (std::size_t at = 0; at < line.size() && tokens.size() < 2;) {
    const std::size_t here = at;
    const bool space = base::utf8::is_space(base::utf8::next(line, at));
    if (space && token_start != std::string_view::npos) {
      tokens.push_back(line.substr(token_start, here - token_start));
      token_start = std::string_view::npos;
    } else if (!space && token_start == std::string_view::npos) {
      token_start = here;
    }
  }
  if (tokens.size() < 2 && token_start != std::string_view::npos)
    tokens.push_back(line.substr(token_start));
  if (tokens.size() < 2) return {};
  return std::string(tokens[1].substr(0, tokens[1].find('?')));
}

}  // namespace

std::string respond(const ServedDocuments& documents, std::string_view request) {
  const std::string path = request_path(request);
  int status = 200;
  std::string_view type = "application/json";
  std::string_view body;
  if (path == "/") {
    body = documents.metadata;
  } else if (path.starts_with(kTexturePrefix) &&
             std::string_view(path).substr(kTexturePrefix.size()) == documents.texture_hash) {
    type = "image/png";
    body = documents.png;
  } else if (path.starts_with(kProfilePrefix) &&
             std::string_view(path).substr(kProfilePrefix.size()) == documents.uuid) {
    body = documents.profile;
  } else if (path.starts_with(kLookupPrefix) &&
             std::string_view(path).substr(kLookupPrefix.size()) == documents.name) {
    body = documents.name_lookup;
  } else if (path == "/api/profiles/minecraft") {
    body = "[]";
  } else {
    status = 204;
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  out += body;
  return out;
}

struct SkinServer::Listener {
  explicit Listener(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), acceptor(strand) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::atomic<std::size_t> serving{0};
};

namespace {

// Holds one of the eight places until the connection ends.
class Place {
 public:
  explicit Place(std::shared_ptr<SkinServer::Listener> owner) : owner_(std::move(owner)) {}
  Place(Place&& other) noexcept = default;
  ~Place() {
    if (owner_) owner_->serving.fetch_sub(1);
  }

 private:
  std::shared_ptr<SkinServer::Listener> owner_;
};

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const ServedDocuments> documents,
                            Place place) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string request(kRequestBytes, '\0');
  asio::steady_timer deadline(socket.get_executor(), kReadTime);
  auto first = co_await (socket.async_read_some(asio::buffer(request), kTuple) ||
                         deadline.async_wait(kTuple));
  if (first.index() != 0) co_return;  // silent past the deadline: closed unanswered
  auto [error, got] = std::get<0>(first);
  if (error && error != asio::error::eof) co_return;
  request.resize(error ? 0 : got);
  const std::string answer = respond(*documents, request);
  (void)co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<SkinServer::Listener> listener,
                                  std::shared_ptr<const ServedDocuments> documents) {
  for (;;) {
    auto [error, socket] =
        co_await listener->acceptor.async_accept(listener->strand.get_inner_executor(), kTuple);
    if (error) break;
    if (listener->serving.fetch_add(1) >= kConnectionsAtOnce) {
      listener->serving.fetch_sub(1);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    Place place(listener);
    auto executor = socket.get_executor();
    base::spawn_owned(executor, serve(std::move(socket), documents, std::move(place)));
  }
  boost::system::error_code ignored;
  listener->acceptor.close(ignored);
}

}  // namespace

SkinServer::SkinServer(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
SkinServer::SkinServer(SkinServer&&) noexcept = default;
SkinServer& SkinServer::operator=(SkinServer&&) noexcept = default;
SkinServer::~SkinServer() {
  if (listener_) {
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
  }
}

Result<SkinServer> SkinServer::bind(asio::any_io_executor executor) {
  auto listener = std::make_shared<Listener>(std::move(executor));
  if (net::listen_on(listener->acceptor, {asio::ip::address_v4::loopback(), 0}))
    return fail(std::string(kServerStartFailed));
  boost::system::error_code error;
  listener->acceptor.local_endpoint(error);
  if (error) return fail(base::os_error_text(error.value()));
  return SkinServer(std::move(listener));
}

std::uint16_t SkinServer::port() const {
  boost::system::error_code error;
  return listener_->acceptor.local_endpoint(error).port();
}

std::function<void()> SkinServer::start(std::shared_ptr<const ServedDocuments> documents) && {
  auto listener = std::move(listener_);
  base::spawn_owned(listener->strand, accept_loop(listener, std::move(documents)));
  return [listener = std::move(listener)] {
    asio::post(listener->strand, [listener] {
      boost::system::error_code ignored;
      listener->acceptor.close(ignored);
    });
  };
}

}  // namespace accounts
