#pragma once
// What one action of a running plan gets and gives: the run it belongs to,
// and a failed flag with one text.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/base/cancel_flag.h"
#include "core/state/assistant_records.h"

namespace state {
class App;
class AppState;
}  // namespace state

namespace assistant::plans {

struct PlanRun {
  std::shared_ptr<state::App> app;
  state::AppState& state;
  std::string job_id;
  base::CancelFlag cancel;
  std::string created_instance;  // set by an install, empty before one
  std::string current_instance;  // the instance the running action refers to
};

struct Outcome {
  bool failed = false;
  std::string text;
};

inline constexpr std::string_view kUnsupportedAction = "不支持的动作";

// Performs one action of the run by its kind; never throws.
boost::asio::awaitable<Outcome> perform(PlanRun& run, const state::Action& action);

}  // namespace assistant::plans
