#include "bench/smoke.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace bench {
namespace {

// The arguments of this process as the kernel has them, for registrations
// that run before main.
bool smoke_in_command_line() {
  std::ifstream command_line("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  bool first = true;
  while (std::getline(command_line, argument, '\0')) {
    if (!first && argument == "--smoke") return true;
    first = false;
  }
  return false;
}

bool quick = false;  // set by take_smoke_flag

}  // namespace

bool take_smoke_flag(int& argc, char** argv) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--smoke") == 0) {
      quick = true;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return quick;
}

bool smoke() {
  static const bool from_start = smoke_in_command_line();
  return quick || from_start;
}

int iterations(int n) {
  return smoke() ? 1 : n;
}

int benchmark_main(int argc, char** argv) {
  take_smoke_flag(argc, argv);
  std::vector<char*> args(argv, argv + argc);
  // A single iteration of each: the least time the library accepts.
  static char one_iteration[] = "--benchmark_min_time=0.000000001";
  if (smoke()) args.push_back(one_iteration);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
