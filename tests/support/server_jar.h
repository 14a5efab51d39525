#pragma once
// A stand-in for the game's dedicated server, built with javac and jar at
// test time and run by the real java as "java -Xmx… -jar server.jar nogui"
// in its server folder. It prints its JVM and program arguments, writes one
// line on standard error, refuses to run without "eula=true" in eula.txt,
// reads server.properties, listens on its server-ip and server-port, prints
// the "Done (" line after a set delay, and on "stop" from standard input
// saves for a set time and exits 0. A SIGTERM runs the same save through a
// shutdown hook. It never outlives its lifetime limit.
//
// Files it writes into its working folder:
//   server-saved.txt     one line "stop" or "term" per save it finished
//   world/server-was-here.txt   written when the server saved the world

#include <chrono>
#include <optional>
#include <string>

namespace test_support {

struct ServerJarPlan {
  // From start to the "Done (" line.
  std::chrono::milliseconds ready_after{300};
  // From "stop" (or SIGTERM) to the exit.
  std::chrono::milliseconds save_time{200};
  // Exits with this code after its first lines, before listening or "Done (".
  std::optional<int> exit_early;
  // Ends itself with status 3 after this long whatever happens.
  std::chrono::milliseconds lifetime{120'000};
};

// The jar's bytes; each plan gives a different jar (and SHA-1).
std::string build_server_jar(const ServerJarPlan& plan = {});

}  // namespace test_support
