#include "host/link/event_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdio>

#include "core/base/runtime.h"

namespace host::link {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::string_view kProgressEvent = "job-progress";

// What merging needs of a progress payload: its top-level "id" and "done".
struct ProgressFields {
  bool object = false;
  std::optional<std::string> id;  // present and text
  enum class Done { absent, yes, no, other } done = Done::absent;
};

// Reads only the two members, without building the value: the reader pushes
// every event through this, and a burst of reports must stay cheap. A member
// named twice makes the payload unreadable, as it does for the strict reader.
class ProgressHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  ProgressFields fields;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return open(ec); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code& ec) {
    if (depth_ == 0) fields.object = true;
    return open(ec);
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
    if (member_ == Member::id) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, error_code& ec) {
    if (member_ != Member::id) return scalar(ec);
    text_.append(s.data(), s.size());
    fields.id = std::move(text_);
    text_.clear();
    member_ = Member::other;
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    member_ = Member::other;
    if (key_ == "id") {
      if (seen_id_) return refuse(ec);
      seen_id_ = true;
      member_ = Member::id;
    } else if (key_ == "done") {
      if (seen_done_) return refuse(ec);
      seen_done_ = true;
      member_ = Member::done;
    }
    key_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, boost::json::string_view, error_code& ec) { return scalar(ec); }
  bool on_double(double, boost::json::string_view, error_code& ec) { return scalar(ec); }
  bool on_bool(bool value, error_code& ec) {
    if (member_ == Member::done && depth_ == 1) {
      fields.done = value ? ProgressFields::Done::yes : ProgressFields::Done::no;
      member_ = Member::other;
      return true;
    }
    return scalar(ec);
  }
  bool on_null(error_code& ec) { return scalar(ec); }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

 private:
  enum class Member { other, id, done };

  bool open(error_code& ec) {
    if (!scalar(ec)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // A value of any kind but the ones looked for, at the member being read.
  bool scalar(error_code&) {
    if (depth_ == 1 && member_ == Member::done) fields.done = ProgressFields::Done::other;
    member_ = Member::other;
    return true;
  }
  bool refuse(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  int depth_ = 0;
  Member member_ = Member::other;
  bool seen_id_ = false;
  bool seen_done_ = false;
  std::string key_;
  std::string text_;
};

// The payloads come out of lines the strict reader has already accepted, so
// their text is known to be UTF-8 and is not checked again here.
boost::json::parse_options progress_options() {
  boost::json::parse_options options;
  options.max_depth = 256;
  options.allow_invalid_utf8 = true;
  return options;
}

std::optional<ProgressFields> read_progress(std::string_view payload) {
  // One parser per thread, reset for each payload: the reader pushes every
  // event through here and must stay well under a microsecond a report.
  thread_local boost::json::basic_parser<ProgressHandler> parser(progress_options());
  parser.reset();
  parser.handler() = ProgressHandler();
  error_code ec;
  std::size_t used = parser.write_some(false, payload.data(), payload.size(), ec);
  if (ec || used != payload.size() || !parser.done()) return std::nullopt;
  if (!parser.handler().fields.object) return std::nullopt;
  return std::move(parser.handler().fields);
}

}  // namespace

std::string progress_key(std::string_view name, std::string_view payload) {
  if (name != kProgressEvent) return {};
  auto fields = read_progress(payload);
  if (!fields || !fields->id) return {};
  using Done = ProgressFields::Done;
  if (fields->done != Done::absent && fields->done != Done::no) return {};
  return *fields->id;
}

EventQueue::Row EventQueue::make_row(std::string_view name, std::string_view payload) {
  Row row{{std::string(name), std::string(payload)}};
  if (name != kProgressEvent) return row;
  auto fields = read_progress(payload);
  if (!fields || !fields->id) return row;
  using Done = ProgressFields::Done;
  row.task = std::move(fields->id);
  row.done = fields->done == Done::yes;
  row.unfinished = fields->done == Done::absent || fields->done == Done::no;
  return row;
}

std::shared_ptr<EventQueue> EventQueue::create(asio::any_io_executor executor,
                                               EventHandler handler) {
  auto queue = std::make_shared<EventQueue>(std::move(handler));
  if (queue->handler_) asio::co_spawn(asio::make_strand(executor), queue->run(), asio::detached);
  return queue;
}

bool EventQueue::push(std::string_view name, std::string_view payload) {
  if (!handler_) return true;
  Row row = make_row(name, payload);
  // Only an unfinished report merges; a final one always takes a place.
  const bool mergeable = row.unfinished;
  std::shared_ptr<Signal> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (mergeable) {
      for (auto queued = rows_.rbegin(); queued != rows_.rend(); ++queued) {
        if (queued->event.Name != kProgressEvent || queued->task != row.task) continue;
        if (queued->done) break;
        std::size_t total = bytes_ - queued->event.Payload.size() + row.event.Payload.size();
        if (total > kMaxQueuedPayloadBytes) return false;
        bytes_ = total;
        *queued = std::move(row);
        return true;
      }
    }
    if (rows_.size() >= kMaxQueuedEvents ||
        bytes_ + row.event.Payload.size() > kMaxQueuedPayloadBytes)
      return false;
    bytes_ += row.event.Payload.size();
    rows_.push_back(std::move(row));
    wake = std::move(wake_);
  }
  if (wake) wake->fire();
  return true;
}

void EventQueue::close() {
  std::shared_ptr<Signal> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake = std::move(wake_);
  }
  if (wake) wake->fire();
}

std::size_t EventQueue::queued() const {
  std::lock_guard lock(mu_);
  return rows_.size();
}

asio::awaitable<void> EventQueue::run() {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<Signal> wake;
    std::optional<Event> next;
    {
      std::lock_guard lock(mu_);
      if (!rows_.empty()) {
        next = std::move(rows_.front().event);
        rows_.pop_front();
        bytes_ -= next->Payload.size();
      } else if (closed_) {
        co_return;
      } else {
        wake_ = std::make_shared<Signal>();
        wake = wake_;
      }
    }
    if (wake) {
      co_await wait(*wake, kNoDeadline);
      continue;
    }
    // The hook may block (a modal panel): it runs on the blocking pool so
    // that it holds up nothing but the events behind it.
    auto deliver = [handler = &handler_, event = std::move(*next)] {
      try {
        (*handler)(event.Name, event.Payload);
        return std::optional<std::string>();
      } catch (...) {
        return std::optional<std::string>(event.Name);
      }
    };
    std::optional<std::string> failed = co_await base::blocking(std::move(deliver));
    if (failed) std::fprintf(stderr, "Compatibility event handler failed: %s\n", failed->c_str());
  }
}

}  // namespace host::link
