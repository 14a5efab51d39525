// A scripted stand-in for the core, for what the real one cannot be made to
// do: stay silent at start, stop reading, break the protocol, flood events,
// die in the middle of a call, or leave a child holding its output.
//
// Start-up, from its arguments or KESTROVE_FAKE_CORE (space-separated):
//   --silent   never writes the ready line (reads and drops input)
//   --deaf     writes the ready line and never reads again
//   --busy     answers "__can_release" with {"idle":false}
//   --linger   stays 1.5 s after its input ends
// Every line read is appended to "fake-core-received.log" in the working
// folder, so that tests can see what reached the core after it has gone.
// Requests are answered by command:
//   echo              the arguments
//   env               {"cwd","env","fds"}: working folder, environment, and
//                     the descriptors open when the fake started
//   wait {"ms"}       answers null after ms, reading on meanwhile
//   never             no answer
//   exit {"status"}   exits at once
//   orphan {"ms"}     starts a child that keeps the output open for ms, then exits
//   lines {"lines"}   writes each text as a line, "$ID" replaced by the id
//   flood {"count","event","payload"}  that many event lines ("$N" in the
//                     payload numbers them from 0), then null
//   anything else     null

#include <dirent.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "platform/spawn.h"

extern char** environ;

namespace {

std::mutex out_mu;

void write_line(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::string bytes = line + "\n";
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void respond(std::uint64_t id, const std::string& raw_result) {
  write_line(R"({"id":)" + std::to_string(id) + R"(,"result":)" + raw_result +
             R"(,"type":"response"})");
}

std::string replace_id(std::string line, std::uint64_t id) {
  for (auto at = line.find("$ID"); at != std::string::npos; at = line.find("$ID"))
    line.replace(at, 3, std::to_string(id));
  return line;
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

std::string environment_answer(const std::vector<int>& fds) {
  json::object env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    auto equals = text.find('=');
    env[text.substr(0, equals)] =
        text.substr(equals == std::string_view::npos ? text.size() : equals + 1);
  }
  json::array open;
  for (int fd : fds) open.push_back(fd);
  char cwd[4096] = {};
  (void)::getcwd(cwd, sizeof cwd);
  return json::compact(
      json::object{{"cwd", cwd}, {"env", std::move(env)}, {"fds", std::move(open)}});
}

// Waits without reading until the host closes the input.
[[noreturn]] void wait_for_hangup() {
  for (;;) {
    pollfd input{STDIN_FILENO, 0, 0};
    if (::poll(&input, 1, 100) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)))
      std::_Exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> fds_at_start = open_descriptors();
  std::set<std::string> flags(argv + 1, argv + argc);
  if (const char* more = std::getenv("KESTROVE_FAKE_CORE")) {
    std::istringstream words(more);
    for (std::string word; words >> word;) flags.insert(word);
  }
  const bool silent = flags.contains("--silent");
  const bool busy = flags.contains("--busy");

  if (!silent) write_line(R"({"protocol":1,"type":"ready","version":"0.6.22","windowless":true})");
  if (flags.contains("--deaf")) wait_for_hangup();

  std::FILE* received = std::fopen("fake-core-received.log", "a");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (received) {
      std::fprintf(received, "%s\n", line.c_str());
      std::fflush(received);
    }
    if (silent) continue;
    auto request = base::parse(line);
    if (!request) {
      write_line(R"({"error":"Invalid request","type":"protocol-error"})");
      continue;
    }
    const std::uint64_t id = json::uint_member(*request, "id").value_or(0);
    const std::string command(json::text_member(*request, "command").value_or(""));
    json::value arguments = nullptr;
    if (const json::value* given = json::member(*request, "arguments")) arguments = *given;

    if (command == "__can_release") {
      respond(id, busy ? R"({"idle":false})" : R"({"idle":true})");
    } else if (command == "echo") {
      respond(id, json::compact(arguments));
    } else if (command == "env") {
      respond(id, environment_answer(fds_at_start));
    } else if (command == "wait") {
      auto ms = json::int_member(arguments, "ms").value_or(0);
      std::thread([id, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        respond(id, "null");
      }).detach();
    } else if (command == "never") {
    } else if (command == "exit") {
      std::fflush(stdout);
      std::_Exit(static_cast<int>(json::int_member(arguments, "status").value_or(0)));
    } else if (command == "orphan") {
      auto ms = json::int_member(arguments, "ms").value_or(0);
      // A child that outlives this core and holds its output open meanwhile.
      platform::SpawnRequest child{.program = "sleep",
                                   .arguments = {std::to_string(static_cast<double>(ms) / 1000.0)},
                                   .standard_output = platform::StandardStream::inherited()};
      (void)platform::spawn(child);
      std::_Exit(0);
    } else if (command == "lines") {
      if (const json::array* lines = json::array_member(arguments, "lines"))
        for (const auto& text : *lines)
          if (auto value = json::as_text(text)) write_line(replace_id(std::string(*value), id));
    } else if (command == "flood") {
      auto count = json::int_member(arguments, "count").value_or(0);
      std::string name(json::text_member(arguments, "event").value_or("core-notification"));
      std::string payload = "null";
      if (const json::value* given = json::member(arguments, "payload"))
        payload = json::compact(*given);
      const std::string head = R"({"event":)" + json::quoted(name) + R"(,"payload":)";
      for (std::int64_t i = 0; i < count; ++i) {
        std::string numbered = payload;
        if (auto at = numbered.find("$N"); at != std::string::npos)
          numbered.replace(at, 2, std::to_string(i));
        write_line(head + numbered + R"(,"type":"event"})");
      }
      respond(id, "null");
    } else {
      respond(id, "null");
    }
  }
  if (flags.contains("--linger")) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return 0;
}
