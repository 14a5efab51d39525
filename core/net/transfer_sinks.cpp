#include "core/net/transfer_sinks.h"

#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <vector>

#include "core/base/file_hash.h"
#include "core/base/runtime.h"
#include "core/net/transfer_batch.h"
#include "core/net/transfer_files.h"
#include "core/net/transfer_share.h"

namespace net {
namespace asio = boost::asio;

Result<void> MemorySink::take(std::string_view piece) {
  if (body_.size() + piece.size() > cap_) return fail(std::string(too_large_));
  body_.append(piece);
  return {};
}

asio::awaitable<Result<std::string>> MemorySink::complete(Acceptance accept) {
  KS_CO_TRY(accept(""));
  co_return std::string();
}

asio::awaitable<void> MemorySink::discard() {
  std::string().swap(body_);
  co_return;
}

// Owned by the sink and by the jobs it sent to the pool, so that a job
// still running when a failed transfer lets go of its sink finds its file.
// Each block is written and then hashed, in order, on one strand of the
// pool: the hash reads the block while the write has just brought it into
// that thread's cache, and one wake-up of the pool serves both. The file,
// the digest and the write's failure are the writer's; the count of bytes
// in flight, the spare blocks and the failure as the transfer sees it are
// the sink's, on the transfer's loop, which each written block is posted
// back to.
struct FileSink::State {
  State(std::filesystem::path path, Digest kind)
      : file(std::move(path)), writer(asio::make_strand(base::blocking_pool())) {
    if (kind == Digest::kNone) return;
    context = EVP_MD_CTX_new();
    const EVP_MD* algorithm = kind == Digest::kSha1 ? fetched_sha1() : fetched_sha256();
    if (!context || !algorithm || EVP_DigestInit_ex(context, algorithm, nullptr) != 1)
      error = write_error = base::os_error_text(ENOMEM);
  }
  // Fetched once: an implicit fetch per file looks the algorithm up in the
  // providers for each of thousands of small files.
  static const EVP_MD* fetched_sha1() {
    static const EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return algorithm;
  }
  static const EVP_MD* fetched_sha256() {
    static const EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
  }
  ~State() {
    if (context) EVP_MD_CTX_free(context);
  }

  struct Block {
    std::string bytes;
  };

  // On the writer: the file is created with the first block.
  void write(const Block& block) {
    if (write_error) return;
    if (auto opened = open(); !opened) {
      write_error = std::move(opened).error();
      return;
    }
    if (auto written = file.write(block.bytes); !written) write_error = std::move(written).error();
  }

  // On the writer, after the block's write.
  void hash(const Block& block) {
    if (context) EVP_DigestUpdate(context, block.bytes.data(), block.bytes.size());
  }

  // On the transfer's loop: the writer is through with `block`.
  void through(const std::shared_ptr<Block>& block, std::optional<std::string> failure) {
    in_flight -= block->bytes.size();
    if (failure && !error) error = std::move(failure);
    if (spares.size() < kSpares) {
      block->bytes.clear();
      spares.push_back(std::move(block->bytes));
    }
    if (waiting && in_flight < kInFlight) {
      waiting = false;
      if (auto wake = std::move(valve)) wake->open();
    }
  }

  // On the writer, after every block and hash: the file complete, flushed
  // (unless it is held in memory or its file system was just flushed) and
  // closed.
  Result<void> close(bool flush = true) {
    if (write_error) return fail(*write_error);
    KS_TRY(open());
    return flush ? file.sync_and_close() : file.close_unflushed();
  }

  // On the writer after every block (or on the loop, for a file of one block).
  std::string digest() {
    if (!context) return std::string();
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, bytes, &length);
    return base::hex_digest(bytes, length);
  }

  // Where the file's bytes are written (the writer, or the one trip of a
  // small file); the first write creates it.
  Result<void> open() {
    if (gone) return fail(base::os_error_text(ENOENT));
    if (opened) return {};
    opened = true;
    return file.create(make_folder);
  }

  // Creates the file where the caller runs, before any write.
  void create() {
    if (auto opened = open(); !opened) error = write_error = std::move(opened).error();
  }

  // On the writer: the file is removed, and not created after.
  void discard() {
    gone = true;
    file.discard();
  }

  // The writer's.
  net::TransferFile file;
  bool make_folder = false;  // set before the file is created
  bool opened = false;
  bool gone = false;  // discarded
  EVP_MD_CTX* context = nullptr;
  std::optional<std::string> write_error;
  asio::strand<asio::thread_pool::executor_type> writer;

  // The transfer loop's.
  asio::any_io_executor home;
  std::size_t in_flight = 0;
  bool waiting = false;  // the transfer waits for room
  std::optional<std::string> error;
  std::shared_ptr<net::Valve> valve;
  // Written blocks kept for the next ones: a large file reuses the same few
  // buffers instead of touching fresh memory for every block. Two are all a
  // stream needs while the writer keeps up; more would keep every block of
  // a moment when it fell behind until the file ends.
  static constexpr std::size_t kSpares = 2;
  std::vector<std::string> spares;
};

FileSink::FileSink(std::filesystem::path file, Digest digest,
                   std::optional<std::filesystem::path> target)
    : state_(std::make_shared<State>(std::move(file), digest)), target_(std::move(target)) {}

FileSink::~FileSink() = default;

void FileSink::make_folder_if_gone() {
  state_->make_folder = true;
}

void FileSink::create_now() {
  state_->create();
}

void FileSink::attach(std::shared_ptr<net::Valve> valve, asio::any_io_executor home) {
  Sink::attach(std::move(valve), home);
  state_->home = std::move(home);
}

bool FileSink::has_room() {
  if (state_->in_flight < kInFlight) return true;
  state_->waiting = true;
  state_->valve = valve_;
  return false;
}

Result<void> FileSink::take(std::string_view piece) {
  if (state_->error) return fail(*state_->error);
  while (!piece.empty()) {
    if (block_.empty()) {
      if (large_) {
        if (!state_->spares.empty()) {
          block_ = std::move(state_->spares.back());
          state_->spares.pop_back();
        }
      }
      // Small files stay small; a large one has blocks of the full size.
      block_.reserve(large_ ? kBlock
                            : std::min(kBlock, std::max<std::size_t>(piece.size(), 16 * 1024)));
    }
    // A block never holds more than its size, nor room for more: a piece
    // that crosses the end of one starts the next, and a growing block
    // doubles at most up to the size (a doubling past it would hold twice
    // the memory for every block in flight).
    const std::string_view part = piece.substr(0, kBlock - block_.size());
    piece.remove_prefix(part.size());
    if (block_.size() + part.size() > block_.capacity())
      block_.reserve(
          std::min(kBlock, std::max(2 * block_.capacity(), block_.size() + part.size())));
    block_.append(part);
    if (block_.size() >= kBlock) send_block();
  }
  return {};
}

void FileSink::send_block() {
  auto block = std::make_shared<State::Block>();
  block->bytes = std::move(block_);
  block_ = std::string();
  large_ = large_ || block->bytes.size() >= kBlock;
  state_->in_flight += block->bytes.size();
  asio::post(state_->writer, [state = state_, block] {
    state->write(*block);
    state->hash(*block);
    asio::post(state->home, [state, block, failure = state->write_error]() mutable {
      state->through(block, std::move(failure));
    });
  });
}

asio::awaitable<Result<std::string>> FileSink::complete(Acceptance accept) {
  if (large_) {
    // Every block is written and hashed on the writer before the end.
    if (!block_.empty()) send_block();
    co_await base::blocking_on(state_->writer, [] {});
  }
  // The rest (a small file is all of it) is written and hashed; then, after
  // the flush of its file system, the file is judged and placed. A file
  // that flush took to the disk, or one in memory, needs no flush of its
  // own; one the share places is flushed with the share's batch instead.
  auto write = [state = state_, block = std::move(block_), shared = share_ != nullptr]() mutable {
    State::Block rest;
    rest.bytes = std::move(block);
    if (!rest.bytes.empty()) {
      state->hash(rest);
      state->write(rest);
    } else if (auto opened = state->open(); !opened) {
      state->write_error = std::move(opened).error();
    }
    if (state->write_error || shared) return -1;
    return state->file.descriptor();
  };
  block_ = std::string();
  auto place = [state = state_, target = target_, share = share_,
                accept = std::move(accept)](bool on_disk) -> Result<std::string> {
    const std::string digest = state->digest();
    KS_TRY(state->close(!on_disk && !share));
    KS_TRY(accept(digest));
    if (target && !share) {
      KS_TRY(state->file.move_onto(*target));
      return digest;
    }
    state->file.keep();
    if (target) KS_TRY(share->settle(state->file.path(), *target, state->file.device()));
    return digest;
  };
  // On the pool, with the small files of other transfers that end
  // meanwhile, and one flush per file system for all of them.
  co_return co_await batched(std::move(write), std::move(place));
}

asio::awaitable<void> FileSink::discard() {
  block_.clear();
  auto remove = [state = state_] { state->discard(); };
  co_await base::blocking_on(state_->writer, std::move(remove));
}

}  // namespace net
