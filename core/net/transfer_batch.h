#pragma once
// Short blocking work of many transfers (a look at a target and its folder;
// a small file written, flushed, judged and placed), gathered into few jobs
// of the blocking pool: work that comes while a batch runs waits for the
// next round of that job instead of waking a thread of its own. Work has a
// first and a second step; a batch runs the first step of each of its
// pieces, then flushes the file systems of the files those steps wrote
// (one `syncfs` each, shared with the batches that wait for a flush at the
// same time), then runs the second step of each, told whether its file is
// on the disk already: a file whose file system flushed needs no flush of
// its own before it is renamed, so the files of many batches share one
// journal commit instead of waiting for one each.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace net {

// One flush (`syncfs`) per file system that `files` (open descriptors) are
// on, answering for each file whether it is now on the disk. Callers that
// flush the same file system at the same time share a flush: one that
// finds a flush running waits for it and then, with the others that came
// meanwhile, for the next, which began after their writes. A file answered
// false (a failed flush, or no such flush on this system) needs its own
// flush, which reports the failure.
std::vector<bool> flush_file_systems(const std::vector<int>& files);

namespace detail {

#ifdef __linux__
// The flush of one file system, given a descriptor on it (`syncfs`); tests
// put a failing one in its place. Answers the one it replaces.
using FileSystemFlush = int (*)(int);
FileSystemFlush replace_file_system_flush(FileSystemFlush flush);
#endif

class BatchWork {
 public:
  virtual ~BatchWork() = default;
  // Answers an open descriptor of the file it wrote, or -1.
  virtual int first() = 0;
  // Runs after the first step of every piece of the batch, told whether the
  // file of the first step is on the disk, and answers where the awaiting
  // task is to be told (none: no task waits).
  virtual boost::asio::any_io_executor second(bool on_disk) = 0;
  // There: resumes the awaiting task. The answers of one batch that go to
  // one place are told in one handler, so a batch wakes the event loop once.
  virtual void answer() {}
};

void submit(std::unique_ptr<BatchWork> work);

template <class Then>
auto call_then(Then& then, bool on_disk) {
  if constexpr (std::is_invocable_v<Then&, bool>)
    return then(on_disk);
  else
    return then();
}

}  // namespace detail

// Runs `first` and then `then` in a batch on the blocking pool and resumes
// the awaiting task with what `then` answers. `first` answers an open
// descriptor of a file it wrote (which `then` flushes, unless it is told
// the file is on the disk, and closes), or -1. `then` takes that answer as
// a bool, or nothing.
// (Closures that own memory are named before they are awaited on; see
// base::blocking.)
template <class First, class Then>
auto batched(First first, Then then)
    -> boost::asio::awaitable<decltype(detail::call_then(std::declval<Then&>(), false))> {
  namespace asio = boost::asio;
  using R = decltype(detail::call_then(std::declval<Then&>(), false));
  static_assert(std::is_default_constructible_v<R>);
  auto initiation = [first = std::move(first), then = std::move(then)](auto handler) mutable {
    using Handler = decltype(handler);
    struct Work final : net::detail::BatchWork {
      Work(First first, Then then, Handler handler)
          : first_step(std::move(first)),
            then_step(std::move(then)),
            handler(std::move(handler)),
            keep_running(asio::prefer(asio::get_associated_executor(this->handler),
                                      asio::execution::outstanding_work.tracked)) {}
      int first() override {
        try {
          return first_step();
        } catch (...) {
          failure = std::current_exception();
          return -1;
        }
      }
      asio::any_io_executor second(bool on_disk) override {
        if (!failure) {
          try {
            result = net::detail::call_then(then_step, on_disk);
          } catch (...) {
            failure = std::current_exception();
          }
        }
        return keep_running;
      }
      void answer() override { std::move(handler)(failure, std::move(result)); }
      First first_step;
      Then then_step;
      Handler handler;
      asio::any_io_executor keep_running;  // the awaiting side's, keeping its context running
      std::exception_ptr failure;
      R result{};
    };
    net::detail::submit(
        std::make_unique<Work>(std::move(first), std::move(then), std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, R)>(std::move(initiation),
                                                                       asio::use_awaitable);
}

// One step only.
template <class Then>
auto batched(Then then) -> boost::asio::awaitable<std::invoke_result_t<Then>> {
  auto nothing = [] { return -1; };
  co_return co_await batched(std::move(nothing), std::move(then));
}

}  // namespace net
