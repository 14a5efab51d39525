#pragma once
// One built core over the line protocol, as the desktop host drives it, with
// a data directory of its own: requests by name, their responses matched by
// id, and the events that came meanwhile kept for the test.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class CoreSession {
 public:
  // A data directory under a fresh home folder for the core at `core_exe`;
  // the core is not started yet.
  explicit CoreSession(std::filesystem::path core_exe);
  ~CoreSession();

  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& data() const { return data_; }

  // Starts (or restarts) the core. `exe` and `args` wrap it in another
  // program (setpriv, unshare, ...) that runs the core as its last argument.
  void start(std::map<std::string, std::optional<std::string>> env = {});
  void start_wrapped(const std::string& exe, std::vector<std::string> args,
                     std::map<std::string, std::optional<std::string>> env = {});

  // Sends one request; its id.
  int send(std::string_view command, const json::value& arguments);
  // The response frame to request `id`; null when none came in time.
  json::value response(int id, std::chrono::milliseconds patience = CoreProcess::kPatience);
  // One request and its response.
  json::value ask(std::string_view command, const json::value& arguments = json::object(),
                  std::chrono::milliseconds patience = CoreProcess::kPatience);
  // The first event of that name, from those kept or still to come.
  json::value event(std::string_view name,
                    std::chrono::milliseconds patience = CoreProcess::kPatience);

  // Where in the output stream (0 for the first frame) the response to
  // request `id` came, and the event event() returned last.
  std::size_t position_of_response(int id) const { return response_positions_.at(id); }
  std::size_t position_of_last_event() const { return last_event_position_; }

  CoreProcess& process() { return *core_; }

 private:
  bool read_one(std::chrono::milliseconds patience);

  std::filesystem::path core_exe_;
  TempDir home_;
  std::filesystem::path data_;
  std::unique_ptr<CoreProcess> core_;
  int last_id_ = 0;
  std::map<int, json::value> responses_;
  std::map<int, std::size_t> response_positions_;
  std::vector<std::pair<std::size_t, json::value>> events_;
  std::size_t frames_read_ = 0;
  std::size_t last_event_position_ = 0;
};

// The answer of a response frame: {"result": ...} or {"error": "..."} as
// the frame has it, without its id and type.
json::value outcome(const json::value& response);
json::value result_of(json::value value);
json::value error_of(std::string_view sentence);

// Every entry under `root` by relative path: "dir", "file:<content>",
// "link:<target>" or "other".
std::map<std::string, std::string> listing(const std::filesystem::path& root);

}  // namespace test_support
