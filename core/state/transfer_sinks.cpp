/*
 * Two destinations for a response body: one collects it in memory up to a cap, the other writes it
 * to a file and can digest it on the way. The file sink gathers pieces into blocks and posts them
 * to a strand on the blocking pool, so file and digest see the bytes in order. Bytes in flight,
 * the first error and the valve that wakes a waiting transfer are shared with the pool under a
 * mutex. finish() comes after the last piece and before commit(); discard() gives the file up.
 */
#include "core/state/transfer_sinks.h"

#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "core/state/file_hash.h"
#include "core/state/runtime.h"
#include "core/state/transfer_files.h"

namespace transfer {
namespace asio = boost::asio;

Result<void> MemorySink::take(std::string_view piece) {
  // Checked before appending, so a refused piece leaves the body unchanged; a body of exactly the
  // cap is accepted.
  if (body_.size() + piece.size() > cap_) return fail(std::string(too_large_));
  body_.append(piece);
  return {};
}

asio::awaitable<void> MemorySink::discard() {
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(body_);
  co_return;
}

// Owned by the sink and by the jobs it sent to the pool, so that a job
// still running when a failed transfer lets go of its sink finds its file.
struct FileSink::State {
  State(std::filesystem::path path, Digest kind)
      : file(std::move(path)), strand(asio::make_strand(runtime::blocking_pool())), kind(kind) {}
  ~State() {
    if (context) EVP_MD_CTX_free(context);
  }

  // On the strand: one block appended to the file and the digest.
  void write(const std::string& block) {
    // After a failure the blocks still queued do nothing; the error comes out at the next take()
    // or at close().
    if (failed()) return;
    if (auto opened = open(); !opened) return set_error(std::move(opened).error());
    if (context) EVP_DigestUpdate(context, block.data(), block.size());
    if (auto written = file.write(block); !written) set_error(std::move(written).error());
  }

  // On the strand: the file complete, flushed and closed; its digest.
  Result<std::string> close() {
    if (auto error = error_text()) return fail(std::move(*error));
    // A body without any bytes has sent no block, so the file and digest are set up here and an
    // empty file still results.
    KS_TRY(open());
    KS_TRY(file.sync_and_close());
    if (!context) return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    return network::hex_digest(digest, length);
  }

  Result<void> open() {
    // The flag stays set after a failure or a close, so the file is not created, and thereby
    // truncated, a second time.
    if (file.is_open() || opened) return {};
    opened = true;
    if (kind != Digest::kNone) {
      context = EVP_MD_CTX_new();
      if (!context || EVP_DigestInit_ex(context, kind == Digest::kSha1 ? EVP_sha1() : EVP_sha256(),
                                        nullptr) != 1)
        return fail(os_error_text(ENOMEM));
    }
    return file.create();
  }

  bool failed() {
    std::lock_guard lock(mutex);
    return error.has_value();
  }
  void set_error(std::string text) {
    std::lock_guard lock(mutex);
    // The first error is kept; later ones do not replace it.
    if (!error) error = std::move(text);
  }
  std::optional<std::string> error_text() {
    std::lock_guard lock(mutex);
    return error;
  }

  // The file, context and opened flag are used by jobs on the strand, one at a time, and so need
  // no lock.
  network::TransferFile file;
  asio::strand<asio::thread_pool::executor_type> strand;
  Digest kind;
  EVP_MD_CTX* context = nullptr;
  bool opened = false;

  std::mutex mutex;  // guards what the event loop and the pool share
  std::size_t in_flight = 0;
  bool waiting = false;  // the transfer waits for room
  std::optional<std::string> error;
  std::shared_ptr<http::Valve> valve;
};

FileSink::FileSink(std::filesystem::path file, Digest digest,
                   std::optional<std::filesystem::path> target)
    : state_(std::make_shared<State>(std::move(file), digest)), target_(std::move(target)) {}

FileSink::~FileSink() = default;

// The test and the request to be woken share one lock; otherwise the last block could finish
// between them and nothing would open the valve.
bool FileSink::has_room() {
  std::lock_guard lock(state_->mutex);
  if (state_->in_flight < kInFlight) return true;
  state_->waiting = true;
  state_->valve = valve_;
  return false;
}

Result<void> FileSink::take(std::string_view piece) {
  if (auto error = state_->error_text()) return fail(std::move(*error));
  if (block_.empty())
    block_.reserve(std::min(kBlock, std::max<std::size_t>(piece.size(), 16 * 1024)));
  block_.append(piece);
  if (block_.size() >= kBlock) send_block();
  return {};
}

void FileSink::send_block() {
  auto block = std::make_shared<std::string>(std::move(block_));
  // A moved-from string has unspecified content, so it is emptied before the next piece is
  // gathered.
  block_.clear();
  {
    std::lock_guard lock(state_->mutex);
    // Added before the job is posted; a job that subtracted first would wrap the unsigned count.
    state_->in_flight += block->size();
  }
  asio::post(state_->strand, [state = state_, block] {
    state->write(*block);
    std::shared_ptr<http::Valve> wake;
    {
      std::lock_guard lock(state->mutex);
      // Subtracted even when the write failed, so a waiting transfer still wakes.
      state->in_flight -= block->size();
      if (state->waiting && state->in_flight < kInFlight) {
        state->waiting = false;
        wake = std::move(state->valve);
      }
    }
    // Opened after the mutex is released, so that whatever wakes can lock it at once.
    if (wake) wake->open();
  });
}

asio::awaitable<Result<std::string>> FileSink::finish() {
  if (!block_.empty()) send_block();
  // Queued on the same strand behind every block, so it closes the file after the last write.
  auto close = [state = state_] { return state->close(); };
  co_return co_await runtime::blocking_on(state_->strand, std::move(close));
}

asio::awaitable<Result<void>> FileSink::commit() {
  if (!target_) {
    auto keep = [state = state_] { state->file.keep(); };
    co_await runtime::blocking_on(state_->strand, std::move(keep));
    co_return Result<void>{};
  }
  auto place = [state = state_, target = *target_] { return state->file.move_onto(target); };
  co_return co_await runtime::blocking_on(state_->strand, std::move(place));
}

// Drops the unsent bytes, then removes the file behind the writes already queued, so none of them
// runs after the removal.
asio::awaitable<void> FileSink::discard() {
  block_.clear();
  auto remove = [state = state_] { state->file.discard(); };
  co_await runtime::blocking_on(state_->strand, std::move(remove));
}

}  // namespace transfer
