#pragma once
// The quick mode of every benchmark program: `--smoke` runs each piece of
// work once on tiny inputs, without the peer tools and without timing claims,
// so that CI sees a benchmark that no longer runs.

namespace bench {

// Takes `--smoke` out of the arguments; true when it was there.
bool take_smoke_flag(int& argc, char** argv);
// Whether this run is the quick mode. Usable while benchmarks are
// registered, before main: it then looks at the process's own arguments.
bool smoke();
// Iterations or repetitions for a registration: `n`, or 1 in the quick mode.
int iterations(int n);
// A count of inputs or rounds: `n`, or the small `quick` in the quick mode.
inline int sized(int n, int quick) {
  return smoke() ? quick : n;
}

// The main program of a GoogleTest benchmark: in the quick mode every
// benchmark runs a single iteration.
int benchmark_main(int argc, char** argv);

}  // namespace bench

#define KESTROVE_BENCH_MAIN()                 \
  int main(int argc, char** argv) {           \
    return bench::benchmark_main(argc, argv); \
  }                                           \
  static_assert(true)
