/*
 * Compresses chunks on a fixed set of threads and returns them in the order of submission. Each
 * Job sits in two queues: `waiting_`, from which a thread picks it, and `order_`, from which the
 * caller takes it back. A thread works on its job without the lock, then stores the result under
 * `mutex_` and wakes the caller. `order_` and `pending_` are used without the lock, so submit()
 * and take() belong to one thread.
 */
#include "core/worlds/parallel_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

namespace worlds {

// Held by both queues, so it lives until the thread and the caller are both done with it. The
// caller fills the upper fields before queueing; the results are stored under the mutex, with
// `done` as the signal.
struct ParallelDeflate::Job {
  std::string input;  // the window first, then the chunk
  std::size_t window = 0;
  bool first = false, last = false;
  std::string output;
  std::string error;
  bool done = false;
};

namespace {

// A thread's own compressors, made once.
struct Compressors {
  explicit Compressors(int level) : whole(libdeflate_alloc_compressor(level)) {
    // Raw Deflate, as ZIP entries hold it.
    ready = deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  // Either compressor may have failed to start, so each is released only if it exists.
  ~Compressors() {
    if (whole) libdeflate_free_compressor(whole);
    if (ready) deflateEnd(&stream);
  }
  libdeflate_compressor* whole;
  z_stream stream{};
  bool ready = false;
};

constexpr std::string_view kNoMemory = "压缩内存不足";

void compress(Compressors& c, std::string& input, std::size_t window, bool first, bool last,
              std::string& output, std::string& error) {
  // The window is context from the previous chunk and must not be compressed a second time.
  const std::string_view chunk = std::string_view(input).substr(window);
  if (first && last) {
    if (!c.whole) {
      error = std::string(kNoMemory);
      return;
    }
    // The bound makes the buffer large enough for any result, so a return of 0 is an error.
    output.resize(libdeflate_deflate_compress_bound(c.whole, chunk.size()));
    const std::size_t made = libdeflate_deflate_compress(c.whole, chunk.data(), chunk.size(),
                                                         output.data(), output.size());
    if (made == 0) error = "libdeflate: deflate";
    output.resize(made);
    return;
  }
  // The reset reuses the stream's memory and drops the previous job's history, so the dictionary
  // has to be set after it.
  if (!c.ready || deflateReset(&c.stream) != Z_OK) {
    error = std::string(kNoMemory);
    return;
  }
  z_stream& s = c.stream;
  if (window > 0 && deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(input.data()),
                                         static_cast<uInt>(window)) != Z_OK) {
    error = "zlib: deflateSetDictionary";
    return;
  }
  // Room for all of it, the sync flush's empty block and the end.
  output.resize(deflateBound(&s, chunk.size()) + 64);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
  s.avail_in = static_cast<uInt>(chunk.size());
  std::size_t made = 0;
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    // Set again each round because growing `output` may move it.
    s.next_out = reinterpret_cast<Bytef*>(output.data() + made);
    s.avail_out = static_cast<uInt>(output.size() - made);
    const int status = deflate(&s, flush);
    made = output.size() - s.avail_out;
    if (status == Z_STREAM_ERROR) {
      error = "zlib: deflate";
      return;
    }
    // A sync flush is complete only when the input is used up and room remains; a full buffer may
    // mean that more is waiting. The last chunk instead runs to the end of the stream.
    if (last ? status == Z_STREAM_END : (s.avail_in == 0 && s.avail_out > 0)) break;
    output.resize(output.size() * 2);
  }
  output.resize(made);
}

}  // namespace

ParallelDeflate::ParallelDeflate(int level, unsigned threads) : level_(level) {
  // An unknown core count is reported as 0 and becomes one thread. Four threads give a capacity of
  // 10.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  capacity_ = 2 * threads + 2;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ParallelDeflate::~ParallelDeflate() {
  {
    // Set under the lock, so a thread about to wait cannot miss it.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ParallelDeflate::work() {
  Compressors compressors(level_);
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    // Returns only on an empty queue, so chunks still waiting at shutdown are compressed first.
    if (waiting_.empty()) return;
    std::shared_ptr<Job> job = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    std::string output, error;
    // An exception leaving the thread would end the program; running out of memory becomes the
    // job's error instead.
    try {
      compress(compressors, job->input, job->window, job->first, job->last, output, error);
    } catch (const std::bad_alloc&) {
      error = std::string(kNoMemory);
    }
    // Swapping frees the memory now; the job may stay in `order_` for a while.
    std::string().swap(job->input);
    lock.lock();
    job->output = std::move(output);
    job->error = std::move(error);
    job->done = true;
    finished_.notify_all();
  }
}

void ParallelDeflate::submit(std::string input, std::string_view window, bool first, bool last) {
  auto job = std::make_shared<Job>();
  // Keeps the last kWindow bytes: of 40 KiB, the first 8 are dropped.
  window = window.substr(window.size() - std::min(window.size(), kWindow));
  if (window.empty()) {
    job->input = std::move(input);
  } else {
    job->input.reserve(window.size() + input.size());
    job->input.append(window).append(input);
    std::string().swap(input);
  }
  job->window = window.size();
  job->first = first;
  job->last = last;
  // Copied here before the pointer is moved into `waiting_`.
  order_.push_back(job);
  ++pending_;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(job));
  }
  queued_.notify_one();
}

// Needs at least one pending chunk. A failed job is removed as well, so the next call goes on to
// the following chunk.
Result<std::string> ParallelDeflate::take() {
  std::shared_ptr<Job> job = std::move(order_.front());
  order_.pop_front();
  --pending_;
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return job->done; });
  if (!job->error.empty()) return fail(std::move(job->error));
  return std::move(job->output);
}

}  // namespace worlds
