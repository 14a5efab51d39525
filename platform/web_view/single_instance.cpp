#include "platform/web_view/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <list>
#include <thread>

namespace platform::web {
namespace {

constexpr std::size_t kMaxHandOver = 64 * 1024;
// A later copy writes its whole message at once; one that is slower than this
// is dropped, whatever it has sent so far.
constexpr guint kHandOverPatienceMs = 1000;
// Hand-overs being read at the same time; more are turned away until one ends.
constexpr std::size_t kMaxArriving = 8;
constexpr const char* kLockName = "/instance.lock";
constexpr const char* kSocketName = "/instance.sock";

Expected<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path))
    return failure("single-instance socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The folder must be ours alone: a folder of another user, or a link, is refused.
Expected<> private_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return last_error();
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
    return failure(folder + " is not a folder of this user");
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return last_error();
  return {};
}

std::string encode(const HandOver& hand_over) {
  std::string bytes = hand_over.working_folder;
  bytes.push_back('\0');
  for (const std::string& argument : hand_over.arguments) {
    bytes += argument;
    bytes.push_back('\0');
  }
  return bytes;
}

HandOver decode(std::string_view bytes) {
  HandOver hand_over;
  std::vector<std::string> parts;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) break;  // an unfinished last entry is dropped
    parts.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  if (parts.empty()) return hand_over;
  hand_over.working_folder = std::move(parts.front());
  hand_over.arguments.assign(std::make_move_iterator(parts.begin() + 1),
                             std::make_move_iterator(parts.end()));
  return hand_over;
}

Expected<> send_to_first(const std::string& socket_path, const HandOver& mine) {
  auto address = address_of(socket_path);
  if (!address) return std::unexpected(address.error());
  // The first copy may hold the lock but not listen yet: it is starting.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    FileDescriptor peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer.valid()) return last_error();
    if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) ==
        0) {
      std::string bytes = encode(mine);
      if (!write_all(peer.get(), bytes)) return last_error();
      return {};
    }
    if (std::chrono::steady_clock::now() > until) return last_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A peer whose hand-over is still arriving. Its bytes are read as they come,
// on the main loop but never waiting there, and the whole message gets one
// deadline: a peer that trickles can hold neither the window nor its place.
struct Arriving {
  SingleInstance::Parts* parts = nullptr;
  FileDescriptor peer;
  std::string bytes;
  guint readable = 0;
  guint deadline = 0;
};

}  // namespace

struct SingleInstance::Parts {
  FileDescriptor lock;
  FileDescriptor listener;
  std::string socket_path;
  std::function<void(HandOver)> handler;
  guint source = 0;
  std::list<std::unique_ptr<Arriving>> arriving;

  ~Parts() {
    for (auto& peer : arriving) {
      if (peer->readable) g_source_remove(peer->readable);
      if (peer->deadline) g_source_remove(peer->deadline);
    }
  }
};

namespace {

// Ends one peer's connection, handing its message over when it came whole.
void finish(Arriving* peer, bool whole) {
  SingleInstance::Parts* parts = peer->parts;
  if (peer->readable) g_source_remove(peer->readable);
  if (peer->deadline) g_source_remove(peer->deadline);
  std::string bytes = std::move(peer->bytes);
  parts->arriving.remove_if([&](const auto& held) { return held.get() == peer; });
  if (whole && parts->handler) parts->handler(decode(bytes));
}

gboolean on_peer_readable(gint, GIOCondition, gpointer data) {
  auto* peer = static_cast<Arriving*>(data);
  char buffer[4096];
  ssize_t got;
  while ((got = retry_on_eintr([&] { return ::read(peer->peer.get(), buffer, sizeof(buffer)); })) >
         0) {
    if (peer->bytes.size() + static_cast<std::size_t>(got) > kMaxHandOver) break;
    peer->bytes.append(buffer, static_cast<std::size_t>(got));
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
  peer->readable = 0;  // this source ends with the return below
  finish(peer, got == 0);
  return G_SOURCE_REMOVE;
}

gboolean on_peer_late(gpointer data) {
  auto* peer = static_cast<Arriving*>(data);
  peer->deadline = 0;
  finish(peer, false);
  return G_SOURCE_REMOVE;
}

gboolean on_connection(gint fd, GIOCondition, gpointer data) {
  auto* parts = static_cast<SingleInstance::Parts*>(data);
  FileDescriptor peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!peer.valid()) return G_SOURCE_CONTINUE;
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.uid != ::getuid())
    return G_SOURCE_CONTINUE;
  if (parts->arriving.size() >= kMaxArriving) return G_SOURCE_CONTINUE;
  auto arriving = std::make_unique<Arriving>();
  Arriving* held = arriving.get();
  held->parts = parts;
  held->peer = std::move(peer);
  parts->arriving.push_back(std::move(arriving));
  held->readable =
      g_unix_fd_add(held->peer.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    on_peer_readable, held);
  held->deadline = g_timeout_add(kHandOverPatienceMs, on_peer_late, held);
  return G_SOURCE_CONTINUE;
}

}  // namespace

Expected<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& folder,
                                                                  const HandOver& mine) {
  if (auto made = private_folder(folder); !made) return std::unexpected(std::move(made).error());
  auto parts = std::make_unique<Parts>();
  parts->socket_path = folder + kSocketName;
  std::string lock_path = folder + kLockName;
  parts->lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!parts->lock.valid()) return last_error();
  if (retry_on_eintr([&] { return ::flock(parts->lock.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK) return last_error();
    if (auto sent = send_to_first(parts->socket_path, mine); !sent)
      return std::unexpected(std::move(sent).error());
    return std::unique_ptr<SingleInstance>();
  }
  // Holding the lock, any socket left here is a dead copy's.
  ::unlink(parts->socket_path.c_str());
  auto address = address_of(parts->socket_path);
  if (!address) return std::unexpected(address.error());
  parts->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!parts->listener.valid()) return last_error();
  if (::bind(parts->listener.get(), reinterpret_cast<const sockaddr*>(&*address),
             sizeof(*address)) != 0 ||
      ::chmod(parts->socket_path.c_str(), 0600) != 0 || ::listen(parts->listener.get(), 8) != 0)
    return last_error();
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(parts)));
}

SingleInstance::SingleInstance(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

SingleInstance::~SingleInstance() {
  if (parts_->source) g_source_remove(parts_->source);
  ::unlink(parts_->socket_path.c_str());
}

void SingleInstance::listen(std::function<void(HandOver)> handler) {
  parts_->handler = std::move(handler);
  if (!parts_->source)
    parts_->source = g_unix_fd_add(parts_->listener.get(), G_IO_IN, on_connection, parts_.get());
}

}  // namespace platform::web
