#pragma once
// The loopback HTTP server of an offline launch's skin: four documents
// built once, at most eight connections at a time, one read of the request
// per connection, one answer, then close.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/result.h"

namespace accounts {

inline constexpr std::string_view kServerStartFailed = "无法启动本机皮肤服务";

struct ServedDocuments {
  std::string metadata;      // JSON, at "/"
  std::string png;           // at "/textures/" + texture_hash
  std::string profile;       // JSON, at the session profile path of `uuid`
  std::string name_lookup;   // JSON, at the profile lookup path of `name`
  std::string texture_hash;  // 64 lower-case hexadecimal digits
  std::string uuid;
  std::string name;
};

// A listener bound to 127.0.0.1 on a port the system chose; nothing serves
// it until start().
class SkinServer {
 public:
  static Result<SkinServer> bind(boost::asio::any_io_executor executor);
  SkinServer(SkinServer&&) noexcept;
  SkinServer& operator=(SkinServer&&) noexcept;
  ~SkinServer();

  std::uint16_t port() const;

  // Starts the accept loop; the returned function stops it (and closes the
  // listener) from any thread, once.
  std::function<void()> start(std::shared_ptr<const ServedDocuments> documents) &&;

  struct Listener;

 private:
  explicit SkinServer(std::shared_ptr<Listener> listener);
  std::shared_ptr<Listener> listener_;
};

// The bytes answered to one request's first read.
std::string respond(const ServedDocuments& documents, std::string_view request);

}  // namespace accounts
