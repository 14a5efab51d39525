import java.io.File;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;

// Stands in for the game's client jar in tests. It reports how it was
// started (JVM arguments, program arguments, environment, folder) and the
// files in the library path the launcher gave, loads each native library of
// its system found there as the game's window library would, writes a line
// on standard error, and then follows fake-game.txt in its working folder,
// one instruction per line:
//   exit N      end with status N (default 0)
//   stdout N    write N bytes of 'x' on standard output
//   crash TEXT  write a crash report of this run holding TEXT
//   wait        run until stopped
public final class FakeGame {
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
