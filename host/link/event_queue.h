#pragma once
// The queue between the reader of one core process and the event hook. The
// reader only ever takes the queue's mutex, so a hook stuck behind a modal
// panel never holds up the responses behind an event; the queue is bounded,
// and a burst of progress reports of one task takes one place in it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/link/signal.h"

namespace host::link {

struct Event {
  std::string Name;
  std::string Payload;  // the raw JSON text the core sent
};

using EventHandler = std::function<void(std::string_view name, std::string_view payload)>;

inline constexpr std::size_t kMaxQueuedEvents = 256;
inline constexpr std::size_t kMaxQueuedPayloadBytes = 16 * 1024 * 1024;

// The task id of an unfinished "job-progress" report, else empty.
std::string progress_key(std::string_view name, std::string_view payload);

class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  // An empty queue whose runner calls `handler` on the blocking pool, one
  // event at a time, started on `executor`. Without a handler every event is
  // accepted and dropped.
  static std::shared_ptr<EventQueue> create(boost::asio::any_io_executor executor,
                                            EventHandler handler);

  // False when the event is refused: the queue is closed or full.
  bool push(std::string_view name, std::string_view payload);
  // No more events will come; those queued are still handed over.
  void close();

  std::size_t queued() const;

  explicit EventQueue(EventHandler handler) : handler_(std::move(handler)) {}

 private:
  struct Row {
    Event event;
    // For "job-progress" payloads that read as an object with a text "id".
    std::optional<std::string> task;
    bool done = false;        // "done" is true
    bool unfinished = false;  // a task report whose "done" is false or absent
  };
  static Row make_row(std::string_view name, std::string_view payload);

  boost::asio::awaitable<void> run();

  mutable std::mutex mu_;
  std::deque<Row> rows_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  // Set by the runner while it waits for an event; taken by the push that wakes it.
  std::shared_ptr<Signal> wake_;
  EventHandler handler_;
};

}  // namespace host::link
