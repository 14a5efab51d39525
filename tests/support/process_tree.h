#pragma once
// The processes a test started, seen from outside through /proc: which
// program each runs, which are below a process, whether one still runs, and
// what is left once a program has ended (for a test that made itself the
// subreaper of what it starts).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Until `done`, testing every 100 ms; false once `patience` is over.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds patience);

// The program file process `pid` runs; empty when it is gone.
std::string exe_of(pid_t pid);

// The processes whose parent is `pid` now.
std::vector<pid_t> children_of(pid_t pid);

// `pid` and every process below it.
std::vector<pid_t> tree_of(pid_t pid);

// Whether `pid` still runs (an ended child stays a zombie until collected).
bool alive(pid_t pid);

// The first process of the tree under `root` whose program file is `program`.
std::optional<pid_t> process_running(pid_t root, const std::filesystem::path& program);

// The exit status of child `pid` once it ends within `patience` (128 plus
// the signal for one ended by a signal).
std::optional<int> exit_of(pid_t pid, std::chrono::milliseconds patience);

// What is left of a program's processes once it has ended: with this
// process their subreaper, whatever it started and left behind is a child of
// it by now. Dead ones are collected; the living are named and ended, except
// `before`: children this process had before it started the program.
std::vector<std::string> left_behind(std::chrono::milliseconds patience,
                                     const std::vector<pid_t>& before = {});

}  // namespace test_support
