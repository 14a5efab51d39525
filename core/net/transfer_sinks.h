#pragma once
// Where the body of a transfer goes. A file sink writes a fresh file beside
// its target on the blocking pool, block by block in order (the file is
// created with its first bytes), computing the digest beside the writing,
// and flushes it to the disk at the end; the file is then renamed onto the
// target, or kept where it is, or removed. A memory
// sink collects a capped body. Pieces arrive on the HTTP engine's loop; a
// file sink that has enough blocks in flight asks the transfer to wait (its
// valve).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/net/http_request.h"

namespace net {

class TransferShare;

class Sink {
 public:
  virtual ~Sink() = default;
  // The transfer's valve, opened when a sink that had no room has some again.
  void attach(std::shared_ptr<net::Valve> valve) { valve_ = std::move(valve); }
  // Whether a piece can be taken now; when not, the transfer waits for the valve.
  virtual bool has_room() { return true; }
  virtual Result<void> take(std::string_view piece) = 0;
  // The validators' judgement of the complete body, by its digest ("" without one).
  using Acceptance = std::function<Result<void>(std::string_view digest)>;
  // The body is complete: once all of it is kept and flushed, `accept`
  // judges it, and accepted bytes go where they belong. Answers the digest.
  // A file sink does all of this on the blocking pool, in one trip for a
  // file of one block.
  virtual boost::asio::awaitable<Result<std::string>> complete(Acceptance accept) = 0;
  // The transfer failed: nothing of it stays.
  virtual boost::asio::awaitable<void> discard() { co_return; }

 protected:
  std::shared_ptr<net::Valve> valve_;
};

class MemorySink final : public Sink {
 public:
  // More than `cap` bytes are refused with `too_large`.
  MemorySink(std::size_t cap, std::string_view too_large) : cap_(cap), too_large_(too_large) {}
  Result<void> take(std::string_view piece) override;
  boost::asio::awaitable<Result<std::string>> complete(Acceptance accept) override;
  boost::asio::awaitable<void> discard() override;
  std::string& body() { return body_; }

 private:
  std::size_t cap_;
  std::string_view too_large_;
  std::string body_;
};

enum class Digest { kNone, kSha1, kSha256 };

class FileSink final : public Sink {
 public:
  // Writes `file` (created fresh, mode 0666 before the umask); a commit
  // renames it onto `target`, or keeps it in place when there is none.
  FileSink(std::filesystem::path file, Digest digest, std::optional<std::filesystem::path> target);
  ~FileSink() override;

  // The file's folder was seen on a memory file system: a file of one
  // block is then written, judged and placed where the transfer runs,
  // which never waits for a device there, instead of taking a trip to the
  // pool and a flush that would keep nothing. The open file is asked again
  // first; on a disk it still goes to the pool and is flushed.
  void expect_memory_file_system() { in_memory_ = true; }

  // A verified file on a disk is closed without a flush of its own and
  // handed to `share`, which flushes it with the rest of its batch and then
  // renames it onto the target.
  void place_with(std::shared_ptr<TransferShare> share) { share_ = std::move(share); }

  // The file's folder is made if it is not there when the file is created
  // (a download's folder, seen before, may have been removed since).
  void make_folder_if_gone();

  bool has_room() override;
  Result<void> take(std::string_view piece) override;
  boost::asio::awaitable<Result<std::string>> complete(Acceptance accept) override;
  boost::asio::awaitable<void> discard() override;

  // A file up to this size is written in one trip; a larger one in blocks of
  // it. Each stream of a large file holds a block or two of it at a time, so
  // the size is most of what a download in parallel costs in memory (the
  // segments of a client jar are four such streams at once).
  static constexpr std::size_t kBlock = 128 * 1024;
  // Room for a few milliseconds of a fast stream while the pool's threads
  // are slow to wake on a busy machine: with less, the transfer pauses.
  static constexpr std::size_t kInFlight = 8 * kBlock;

 private:
  struct State;
  void send_block();

  std::shared_ptr<State> state_;
  std::optional<std::filesystem::path> target_;
  std::string block_;
  bool large_ = false;  // a block of the full size has been sent
  bool in_memory_ = false;
  std::shared_ptr<TransferShare> share_;
};

}  // namespace net
