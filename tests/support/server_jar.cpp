/*
 * Compiles an embedded Java program once per test program, then packs its classes into a new jar
 * for each plan and returns the jar's bytes. The plan crosses from C++ to Java as a properties
 * file inside the jar, which the Java main loads before it starts any thread. Compiling and
 * packing both run as shell commands, and a failing one throws, so a caller either gets a finished
 * jar or an exception.
 */
#include "tests/support/server_jar.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace test_support {
namespace {

// save() and line() share the class monitor, so output from other threads waits while a save
// sleeps. After "stop", System.exit also runs the shutdown hook, but SAVED is already set and its
// save("term") returns at once, leaving one line in server-saved.txt. The hook is added only after
// the port is bound, so exits for the EULA, exit_early or a failed bind save nothing. The lifetime
// limit uses halt, which skips hooks. The helper threads are daemons; the endless sleep in main
// keeps the process up, even after the console closes.
constexpr std::string_view kServerSource = R"java(
import java.io.*;
import java.lang.management.ManagementFactory;
import java.net.*;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;
import java.util.concurrent.atomic.AtomicBoolean;

public class Server {
  static final AtomicBoolean SAVED = new AtomicBoolean(false);
  static long saveMillis;

  static synchronized void save(String how) {
    if (SAVED.get()) return;
    line("[Server thread/INFO]: Saving chunks for level 'ServerLevel[world]'/minecraft:overworld");
    try {
      Thread.sleep(saveMillis);
      Files.createDirectories(Paths.get("world"));
      Files.write(Paths.get("world", "server-was-here.txt"), how.getBytes(StandardCharsets.UTF_8));
      Files.write(Paths.get("server-saved.txt"), (how + "\n").getBytes(StandardCharsets.UTF_8),
                  StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    } catch (Exception e) {
      line("SAVE FAILED " + e);
    }
    line("[Server thread/INFO]: ThreadedAnvilChunkStorage: All dimensions are saved");
    SAVED.set(true);
  }

  static synchronized void line(String text) {
    System.out.println(text);
    System.out.flush();
  }

  public static void main(String[] args) throws Exception {
    Properties plan = new Properties();
    try (InputStream in = Server.class.getResourceAsStream("/server-plan.properties")) {
      plan.load(in);
    }
    saveMillis = Long.parseLong(plan.getProperty("save_ms"));
    final long lifetime = Long.parseLong(plan.getProperty("lifetime_ms"));
    Thread limit = new Thread(() -> {
      try { Thread.sleep(lifetime); } catch (InterruptedException e) { }
      line("LIFETIME OVER");
      Runtime.getRuntime().halt(3);
    });
    limit.setDaemon(true);
    limit.start();

    for (String argument : ManagementFactory.getRuntimeMXBean().getInputArguments())
      line("JVM " + argument);
    for (String argument : args) line("ARG " + argument);
    System.err.println("SERVER on stderr");
    System.err.flush();
    System.out.print("[ServerMain/INFO]: Starting minecraft server version fake\r\n");
    System.out.write(new byte[] {'B', 'Y', 'T', 'E', 'S', ' ', (byte) 0xff, (byte) 0xfe, '\n'});
    System.out.flush();

    String eula = new String(Files.readAllBytes(Paths.get("eula.txt")), StandardCharsets.UTF_8);
    if (!eula.contains("eula=true")) {
      line("[ServerMain/WARN]: You need to agree to the EULA in order to run the server.");
      System.exit(1);
    }
    Properties properties = new Properties();
    try (InputStream in = new FileInputStream("server.properties")) {
      properties.load(in);
    }
    String early = plan.getProperty("exit_early");
    if (early != null) {
      line("[Server thread/ERROR]: Encountered an unexpected exception");
      System.exit(Integer.parseInt(early));
    }
    String ip = properties.getProperty("server-ip", "");
    int port = Integer.parseInt(properties.getProperty("server-port", "25565"));
    line("[Server thread/INFO]: Starting Minecraft server on " + (ip.isEmpty() ? "*" : ip) + ":" + port);
    final ServerSocket listener;
    try {
      listener = new ServerSocket();
      listener.bind(new InetSocketAddress(ip.isEmpty() ? null : InetAddress.getByName(ip), port));
    } catch (IOException e) {
      line("[Server thread/WARN]: **** FAILED TO BIND TO PORT!");
      System.exit(1);
      return;
    }
    Thread acceptor = new Thread(() -> {
      for (;;) {
        try (Socket ignored = listener.accept()) {
        } catch (IOException e) {
          return;
        }
      }
    });
    acceptor.setDaemon(true);
    acceptor.start();
    line("[Server thread/INFO]: Preparing level \"" + properties.getProperty("level-name") + "\"");

    Runtime.getRuntime().addShutdownHook(new Thread(() -> save("term")));

    Thread console = new Thread(() -> {
      try {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String command; (command = in.readLine()) != null;) {
          line("[Server thread/INFO]: console: " + command);
          if (command.trim().equals("stop")) {
            line("[Server thread/INFO]: Stopping the server");
            save("stop");
            System.exit(0);
          }
        }
        line("CONSOLE CLOSED");
      } catch (IOException e) {
        line("CONSOLE FAILED");
      }
    });
    console.setDaemon(true);
    console.start();

    Thread.sleep(Long.parseLong(plan.getProperty("ready_ms")));
    line("[Server thread/INFO]: Done (0.123s)! For help, type \"help\"");
    Thread.sleep(Long.MAX_VALUE);
  }
}
)java";

// The command goes through the shell, so paths in it must come from quoted(). Any status other
// than 0 throws, with the command as the message.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Single quotes keep spaces and shell characters literal; the path itself must not hold a single
// quote.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The compiled server class, made once per test program.
const fs::path& compiled_classes() {
  static TempDir* dir = nullptr;
  static std::once_flag once;
  // Concurrent callers wait here until the first has compiled. If javac fails, the exception
  // leaves the flag unset, so the next call tries again in a new folder.
  std::call_once(once, [] {
    dir = new TempDir();  // kept for the whole test program
    write_file(*dir / "src" / "Server.java", kServerSource);
    fs::create_directories(*dir / "classes");
    run("javac -nowarn -encoding UTF-8 -d " + quoted(*dir / "classes") + " " +
        quoted(*dir / "src" / "Server.java"));
  });
  // This is the parent of both src and classes; the caller adds "classes" itself.
  return dir->path();
}

}  // namespace

std::string build_server_jar(const ServerJarPlan& plan) {
  const fs::path& classes = compiled_classes();
  TempDir stage;
  // The keys must match those the Java main reads with getProperty. Values are plain milliseconds:
  // the default plan gives ready_ms=300, save_ms=200 and lifetime_ms=120000.
  std::string properties = "ready_ms=" + std::to_string(plan.ready_after.count()) + "\n" +
                           "save_ms=" + std::to_string(plan.save_time.count()) + "\n" +
                           "lifetime_ms=" + std::to_string(plan.lifetime.count()) + "\n";
  // The key is left out when unset, because the Java side runs on only if it is missing. The test
  // is on the optional, not its value, so an exit code of 0 is still written.
  if (plan.exit_early) properties += "exit_early=" + std::to_string(*plan.exit_early) + "\n";
  write_file(stage / "content" / "server-plan.properties", properties);
  // Each -C applies to the "." after it, which puts the class files and the plan at the root of
  // the jar, where getResourceAsStream looks for "/server-plan.properties". The main class goes
  // into the manifest, as java -jar needs it there.
  run("jar --create --file " + quoted(stage / "server.jar") + " --main-class Server -C " +
      quoted(classes / "classes") + " . -C " + quoted(stage / "content") + " .");
  return read_file(stage / "server.jar");
}

}  // namespace test_support
