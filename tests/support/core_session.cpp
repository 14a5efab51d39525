/*
 * Drives one core process at a time and sorts what it prints. Both start functions launch the
 * process and consume its ready line, which must come before a request is sent. Requests go out
 * with rising ids, and nothing is read until response() or event() needs a frame. Each of them
 * pulls frames through read_one(), which files responses by id and events in arrival order, so
 * waiting for one kind never loses the other. Every frame also gets a stream position, which lets
 * a test compare the order of a response and an event.
 */
#include "tests/support/core_session.h"

#include <gtest/gtest.h>

#include "tests/support/json_values.h"

namespace fs = std::filesystem;

namespace test_support {

// data_ is built from home_, which works because home_ is declared before it in the class.
CoreSession::CoreSession(fs::path core_exe)
    : core_exe_(std::move(core_exe)), data_(home_.path() / "data") {}

CoreSession::~CoreSession() = default;

void CoreSession::start(std::map<std::string, std::optional<std::string>> env) {
  start_wrapped(core_exe_.string(), {}, std::move(env));
}

void CoreSession::start_wrapped(const std::string& exe, std::vector<std::string> args,
                                std::map<std::string, std::optional<std::string>> env) {
  // The old process object goes before the new one is made, since both use the same data
  // directory. last_id_ is not reset, so ids go on rising across restarts.
  core_.reset();
  responses_.clear();
  response_positions_.clear();
  events_.clear();
  frames_read_ = 0;
  CoreLaunch launch;
  launch.env = {{"KESTROVE_CORE_DATA_DIR", data_.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
  // Entries from the caller are applied last and so override the two defaults above.
  for (auto& [name, value] : env) launch.env[name] = std::move(value);
  launch.working_dir = home_.path();
  // start() passes the core's own path, so nothing is added. With a wrapper, the core's path
  // becomes the last argument, after the wrapper's own.
  if (exe != core_exe_.string()) args.push_back(core_exe_.string());
  launch.args = std::move(args);
  core_ = std::make_unique<CoreProcess>(fs::path(exe), launch);
  auto ready = core_->read_line();
  // A failed ASSERT returns from this function only; the calling test carries on unless it checks
  // for the failure.
  ASSERT_TRUE(ready) << "no ready line: " << core_->error_output();
}

int CoreSession::send(std::string_view command, const json::value& arguments) {
  const int id = ++last_id_;
  const json::value request = {{"id", id}, {"command", command}, {"arguments", arguments}};
  EXPECT_TRUE(core_->send(json::compact(request)));
  return id;
}

bool CoreSession::read_one(std::chrono::milliseconds patience) {
  auto frame = core_->read_frame(patience);
  if (!frame) return false;
  // Every frame takes a number, even one dropped below for being neither an event nor a frame with
  // an integer id. An event, a response and another event get 0, 1 and 2.
  const std::size_t position = frames_read_++;
  if (text(at(*frame, "type")) == "event") {
    events_.emplace_back(position, std::move(*frame));
  } else if (auto id = json::as_int(at(*frame, "id"))) {
    responses_[static_cast<int>(*id)] = std::move(*frame);
    response_positions_[static_cast<int>(*id)] = position;
  }
  return true;
}

json::value CoreSession::response(int id, std::chrono::milliseconds patience) {
  // The deadline is fixed once, so a stream of unrelated frames can't prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!responses_.contains(id)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_one(left)) {
      ADD_FAILURE() << "no response to request " << id
                    << "; the core said: " << core_->error_output();
      return nullptr;
    }
  }
  // A response can be collected once: asking again for the same id waits for a new frame. Its
  // entry in response_positions_ stays, so position_of_response() works afterwards.
  json::value frame = std::move(responses_[id]);
  responses_.erase(id);
  return frame;
}

json::value CoreSession::ask(std::string_view command, const json::value& arguments,
                             std::chrono::milliseconds patience) {
  return outcome(response(send(command, arguments), patience));
}

json::value CoreSession::event(std::string_view name, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // seen survives each read, so an event that didn't match isn't compared again. read_one() only
  // appends to events_, which keeps the index valid.
  for (std::size_t seen = 0;;) {
    for (; seen < events_.size(); ++seen) {
      if (text(at(events_[seen].second, "event")) == name) {
        // The position is saved here because the entry is erased below. Events with other names
        // stay kept, in their order.
        last_event_position_ = events_[seen].first;
        json::value found = std::move(events_[seen].second);
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(seen));
        return found;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_one(left)) {
      ADD_FAILURE() << "no event " << name << "; the core said: " << core_->error_output();
      return nullptr;
    }
  }
}

json::value outcome(const json::value& response) {
  json::object answer;
  // Only members that are present are copied, so the answer can be compared whole with result_of()
  // or error_of().
  if (const json::value* result = json::member(response, "result")) answer["result"] = *result;
  if (const json::value* error = json::member(response, "error")) answer["error"] = *error;
  return answer;
}

json::value result_of(json::value value) {
  return json::object{{"result", std::move(value)}};
}

json::value error_of(std::string_view sentence) {
  return json::object{{"error", sentence}};
}

std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  // An error ends the walk with the entries gathered so far; a root that can't be opened gives an
  // empty map.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string relative = fs::relative(it->path(), root).string();
    // symlink_status() looks at the link itself, so a link is listed by its target text and not by
    // what it points to.
    const auto status = it->symlink_status();
    if (fs::is_symlink(status))
      entries[relative] = "link:" + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status))
      entries[relative] = "dir";
    else if (fs::is_regular_file(status))
      entries[relative] = "file:" + read_file(it->path());
    else
      entries[relative] = "other";
  }
  return entries;
}

}  // namespace test_support
