/*
 * Stands in for real windows: queries read or write fields of a FakeWindow, and watchers_ holds
 * one callback per window until destroy runs it.
 */
#include "touchbar/fake_backend.h"

#include <stdexcept>
#include <utility>

namespace touchbar {

namespace {

FakeWindow& as_window(void* window) {
  return *static_cast<FakeWindow*>(window);
}

}  // namespace

void FakeBarBackend::destroy(FakeWindow* window) {
  auto found = watchers_.find(window);
  if (found == watchers_.end()) return;
  // The callback is moved out and its entry erased before the call, so it may itself change
  // watchers_; destroying the window again does nothing.
  std::function<void()> gone = std::move(found->second);
  watchers_.erase(found);
  gone();
}

void FakeBarBackend::watch(void* window, std::function<void()> gone) {
  watchers_[window] = std::move(gone);
}

bool FakeBarBackend::is_key(void* window) {
  return as_window(window).key;
}

bool FakeBarBackend::has_sheet(void* window) {
  return as_window(window).sheet;
}

bool FakeBarBackend::foreign_modal(void* window) {
  return as_window(window).modal;
}

const void* FakeBarBackend::window_bar(void* window) {
  return as_window(window).bar;
}

void FakeBarBackend::set_window_bar(void* window, const void* bar) {
  as_window(window).bar = bar;
}

void FakeBarBackend::symbol_image(std::size_t, const std::string&, const std::string&) {}

void FailingBarBackend::symbol_image(std::size_t index, const std::string&, const std::string&) {
  // index counts from 0 and failing_button_ from 1: with 3, the call for index 2 throws.
  if (failing && index + 1 == failing_button_) throw std::runtime_error("no system symbol images");
}

}  // namespace touchbar
