/*
 * Keeps every kind of request in a record of its own under one mutex and hands the records out as
 * copies, so a test can read while other threads go on recording. Events and exits also wake the
 * waiting methods, which look through the whole record rather than only at what is new.
 */
#include "tests/support/recording_app.h"

#include <algorithm>

namespace test_support {

void RecordingApp::deliver(std::string_view event, const json::value& payload) const {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), payload);
  // Waits for different events and for exits share this condition variable, so all are woken;
  // waking one could pick a waiter whose condition still fails.
  changed_.notify_all();
}

void RecordingApp::notify(std::string_view title, std::string_view body) const {
  std::lock_guard lock(mutex_);
  notices_.push_back(std::string(title) + "|" + std::string(body));
}

void RecordingApp::minimize_main_window() const {
  std::lock_guard lock(mutex_);
  ++minimized_;
}

void RecordingApp::restore_main_window(bool create_when_missing) const {
  std::lock_guard lock(mutex_);
  restores_.push_back(create_when_missing);
}

void RecordingApp::exit(int status) const {
  std::lock_guard lock(mutex_);
  exits_.push_back(status);
  changed_.notify_all();
}

bool RecordingApp::wait_for_exits(std::size_t count, std::chrono::milliseconds limit) const {
  // The lock is released while waiting, which lets exit record; a count already reached returns at
  // once.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return exits_.size() >= count; });
}

bool RecordingApp::wait_for(std::string_view name, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // An event from before the call counts too, so a test that needs a fresh one calls clear first.
  return changed_.wait_for(lock, limit, [&] {
    return std::ranges::any_of(events_, [&](const Event& e) { return e.first == name; });
  });
}

std::vector<RecordingApp::Event> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingApp::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Event& e : events_) out.push_back(e.first);
  return out;
}

std::vector<std::string> RecordingApp::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<bool> RecordingApp::restores() const {
  std::lock_guard lock(mutex_);
  return restores_;
}

std::vector<int> RecordingApp::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

void RecordingApp::clear() const {
  // One lock covers all records, so no reader sees them half emptied.
  std::lock_guard lock(mutex_);
  events_.clear();
  notices_.clear();
  restores_.clear();
  exits_.clear();
  minimized_ = 0;
}

int RecordingApp::minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}

}  // namespace test_support
