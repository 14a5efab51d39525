import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.RandomAccessFile;
import java.lang.management.ManagementFactory;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.channels.FileLock;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

// Stands in for the game's client jar in tests. It reports how it was
// started (JVM arguments, program arguments, environment, folder) and the
// files in the library path the launcher gave, loads each native library of
// its system found there as the game's window library would, writes a line
// on standard error, and then follows fake-game.txt in its working folder,
// one instruction per line:
//   exit N      end with status N (default 0)
//   stdout N    write N bytes of 'x' on standard output
//   crash TEXT  write a crash report of this run holding TEXT
//   lock PATH   hold FileChannel.tryLock() on PATH, as the game holds a
//               world's session.lock; prints "LOCKED PATH" or "NOT LOCKED PATH"
//   bridge      serve the companion mod's bridge on 127.0.0.1 (a free port)
//               and write vantlock-bridge.json; prints "BRIDGE PORT"
//   lan N       before "bridge": the bridge answers "/v1/lan/open" as the mod
//               does once the world is open, {"ok":true,"port":N}
// The bridge appends the body of every "/v1/servers/add" it takes, one a
// line, to bridge-servers.txt.
//   oom         fill the heap (the launcher's -Xmx) until the JVM throws a
//               real OutOfMemoryError, logged to logs/latest.log as the
//               game's logger logs an uncaught error
//   wait        run until stopped
//   ticks MS    until stopped, write "TICK n" on standard output every MS
//               milliseconds, as a running game keeps logging
public final class FakeGame {
  private static final List<FileLock> LOCKS = new ArrayList<>();
  private static int lanPort = 0;

  private static void fillHeap() throws Exception {
    List<long[]> held = new ArrayList<>();
    String trace;
    try {
      while (true) held.add(new long[1 << 16]);
    } catch (OutOfMemoryError error) {
      held = null;
      java.io.StringWriter text = new java.io.StringWriter();
      error.printStackTrace(new java.io.PrintWriter(text));
      trace = text.toString();
    }
    Files.createDirectories(Paths.get("logs"));
    Files.write(Paths.get("logs", "latest.log"),
                ("[12:00:00] [Render thread/ERROR]: Unreported exception thrown!\n" + trace)
                    .getBytes(StandardCharsets.UTF_8));
    System.err.println(trace);
  }
  public static void main(String[] args) throws Exception {
    for (String argument : ManagementFactory.getRuntimeMXBean().getInputArguments())
      System.out.println("JVM " + argument);
    for (String argument : args) System.out.println("ARG " + argument);
    for (String name : new String[] {"LC_CTYPE", "LANG", "LC_ALL", "JAVA_TOOL_OPTIONS", "CLASSPATH",
                                     "LD_LIBRARY_PATH", "KESTROVE_FAKE_MARKER"})
      System.out.println("ENV " + name + "=" + System.getenv(name));
    System.out.println("CWD " + new File(".").getCanonicalPath());
    reportNatives();
    System.out.println("STDIN " + (System.in.read() == -1 ? "empty" : "data"));
    System.err.println("FAKE-GAME on stderr");
    System.out.flush();

    int code = 0;
    Path plan = Paths.get("fake-game.txt");
    if (Files.exists(plan)) {
      for (String line : Files.readAllLines(plan, StandardCharsets.UTF_8)) {
        String[] words = line.trim().split(" ", 2);
        switch (words[0]) {
          case "exit":
            code = Integer.parseInt(words[1]);
            break;
          case "stdout": {
            long left = Long.parseLong(words[1]);
            byte[] chunk = new byte[65536];
            Arrays.fill(chunk, (byte) 'x');
            OutputStream out = System.out;
            while (left > 0) {
              int size = (int) Math.min(left, chunk.length);
              out.write(chunk, 0, size);
              left -= size;
            }
            out.flush();
            break;
          }
          case "crash":
            Files.createDirectories(Paths.get("crash-reports"));
            Files.write(Paths.get("crash-reports", "crash-" + System.nanoTime() + "-client.txt"),
                        words[1].getBytes(StandardCharsets.UTF_8));
            break;
          case "lock": {
            FileLock lock = new RandomAccessFile(words[1], "rw").getChannel().tryLock();
            if (lock != null) LOCKS.add(lock);
            System.out.println((lock != null ? "LOCKED " : "NOT LOCKED ") + words[1]);
            System.out.flush();
            break;
          }
          case "lan":
            lanPort = Integer.parseInt(words[1].trim());
            break;
          case "bridge":
            serveBridge();
            break;
          case "oom":
            fillHeap();
            break;
          case "ticks": {
            long pause = Long.parseLong(words[1].trim());
            for (long n = 1; ; ++n) {
              System.out.println("TICK " + n);
              System.out.flush();
              Thread.sleep(pause);
            }
          }
          case "wait":
            System.out.println("WAITING");
            System.out.flush();
            Thread.sleep(Long.MAX_VALUE);
            break;
          default:
            break;
        }
      }
    }
    System.exit(code);
  }

  // The mod's side of the bridge: every request must carry the run's token
  // and name the bridge's own address as its Host; each reply says what
  // arrived, so tests see the path, query and body the launcher sent.
  private static void serveBridge() throws Exception {
    final String token = System.getenv("VANTLOCK_BRIDGE_TOKEN");
    HttpServer server =
        HttpServer.create(new InetSocketAddress(InetAddress.getByName("127.0.0.1"), 0), 0);
    final int port = server.getAddress().getPort();
    server.createContext("/", exchange -> {
      String host = exchange.getRequestHeaders().getFirst("Host");
      String authorization = exchange.getRequestHeaders().getFirst("Authorization");
      boolean hostOk = ("127.0.0.1:" + port).equals(host) || ("localhost:" + port).equals(host);
      boolean tokenOk =
          token != null && !token.isEmpty() && ("Bearer " + token).equals(authorization);
      byte[] body = readAll(exchange.getRequestBody());
      if (!hostOk || !tokenOk) {
        reply(exchange, 401, "{\"ok\":false,\"error\":\"unauthorized\"}");
        return;
      }
      String path = exchange.getRequestURI().getPath();
      if (path.equals("/v1/lan/open") && lanPort != 0) {
        reply(exchange, 200, "{\"ok\":true,\"port\":" + lanPort + "}");
        return;
      }
      if (path.equals("/v1/servers/add")) {
        Files.write(Paths.get("bridge-servers.txt"),
            (new String(body, StandardCharsets.UTF_8) + "\n").getBytes(StandardCharsets.UTF_8),
            java.nio.file.StandardOpenOption.CREATE, java.nio.file.StandardOpenOption.APPEND);
      }
      String query = exchange.getRequestURI().getRawQuery();
      reply(exchange, 200,
          "{\"ok\":true,\"method\":" + quote(exchange.getRequestMethod())
              + ",\"path\":" + quote(exchange.getRequestURI().getPath())
              + ",\"query\":" + (query == null ? "null" : quote(query))
              + ",\"body\":" + quote(new String(body, StandardCharsets.UTF_8)) + "}");
    });
    server.start();
    String pid = ManagementFactory.getRuntimeMXBean().getName().split("@")[0];
    Files.write(Paths.get("vantlock-bridge.json"),
        ("{\"host\":\"127.0.0.1\",\"port\":" + port + ",\"pid\":" + pid
            + ",\"mod\":\"Vantlock_game\",\"version\":3}")
            .getBytes(StandardCharsets.UTF_8));
    System.out.println("BRIDGE " + port);
    System.out.flush();
  }

  private static byte[] readAll(InputStream in) throws java.io.IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] chunk = new byte[4096];
    for (int got; (got = in.read(chunk)) > 0;) out.write(chunk, 0, got);
    return out.toByteArray();
  }

  private static void reply(HttpExchange exchange, int status, String json)
      throws java.io.IOException {
    byte[] bytes = json.getBytes(StandardCharsets.UTF_8);
    exchange.getResponseHeaders().set("Content-Type", "application/json");
    exchange.sendResponseHeaders(status, bytes.length);
    try (OutputStream out = exchange.getResponseBody()) {
      out.write(bytes);
    }
  }

  private static String quote(String text) {
    StringBuilder out = new StringBuilder("\"");
    for (char c : text.toCharArray()) {
      if (c == '"' || c == '\\')
        out.append('\\').append(c);
      else if (c < 0x20)
        out.append(String.format("\\u%04x", (int) c));
      else
        out.append(c);
    }
    return out.append('"').toString();
  }

  private static void reportNatives() {
    String mapped = System.mapLibraryName("x");
    String suffix = mapped.substring(mapped.lastIndexOf('.'));
    // Only a library path the launcher gave: the JVM's default one is the system's.
    String path = null;
    for (String argument : ManagementFactory.getRuntimeMXBean().getInputArguments())
      if (argument.startsWith("-Djava.library.path=")) path = System.getProperty("java.library.path");
    if (path == null) return;
    for (String folder : path.split(File.pathSeparator)) {
      File[] files = new File(folder).listFiles();
      if (files == null) continue;
      Arrays.sort(files);
      for (File file : files) {
        System.out.println("NATIVE " + file.getName());
        if (!file.getName().endsWith(suffix)) continue;
        try {
          System.load(file.getAbsolutePath());
          System.out.println("LOADED " + file.getName());
        } catch (UnsatisfiedLinkError error) {
          System.out.println("NOT LOADED " + file.getName() + ": " + error.getMessage());
        }
      }
    }
  }
}
