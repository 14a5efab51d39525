/*
 * Builds a runnable Java installer archive and returns its bytes. The installer class is compiled
 * once and shared, while each call stages its own content: a behaviour word, the payload files and
 * the optional JSON descriptions. The jar tool then packs class and content together. When
 * started, the Java program opens its own archive, reads the behaviour word and acts on it, so one
 * class serves every behaviour. Both javac and jar must be on the PATH.
 */
#include "tests/support/loader_installer_jar.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace test_support {
namespace {

// "install" first reads one byte of standard input, which blocks while that stream is open but
// silent, then copies the entries below payload/ and ends in the default case with exit 0. "fail"
// prints 1000 lines of 99 characters plus a newline, 100,000 bytes on each stream, before the LAST
// markers. "hang" gives its sleep child the inherited streams, so they stay open even when only
// the Java process is killed.
constexpr std::string_view kInstallerSource = R"java(
import java.io.*;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;
import java.util.jar.*;

public class Installer {
  public static void main(String[] args) throws Exception {
    String root = null;
    for (int i = 0; i + 1 < args.length; i++) if (args[i].equals("--installClient")) root = args[i + 1];
    String jarPath = Installer.class.getProtectionDomain().getCodeSource().getLocation().getPath();
    String behaviour;
    try (JarFile jar = new JarFile(jarPath)) {
      behaviour = new String(jar.getInputStream(jar.getEntry("installer-behaviour.txt")).readAllBytes(),
                             StandardCharsets.UTF_8).trim();
      System.out.println("Installing client into " + root);
      System.err.println("working folder " + new File(".").getCanonicalPath());
      System.out.println("JAVA_TOOL_OPTIONS=" + System.getenv("JAVA_TOOL_OPTIONS"));
      System.out.println("headless=" + System.getProperty("java.awt.headless"));
      if (behaviour.equals("install")) System.out.println("stdin=" + System.in.read());
      if (behaviour.equals("install")) {
        for (Enumeration<JarEntry> e = jar.entries(); e.hasMoreElements();) {
          JarEntry entry = e.nextElement();
          if (entry.isDirectory() || !entry.getName().startsWith("payload/")) continue;
          Path target = Paths.get(root, entry.getName().substring("payload/".length()));
          Files.createDirectories(target.getParent());
          Files.write(target, jar.getInputStream(entry).readAllBytes());
          System.out.println("wrote " + target);
        }
      }
    }
    switch (behaviour) {
      case "fail": {
        char[] line = new char[99];
        Arrays.fill(line, 'o');
        for (int i = 0; i < 1000; i++) { System.out.println(line); System.err.println(line); }
        System.out.println("LAST-OUT");
        System.err.println("LAST-ERR");
        System.exit(1);
      }
      case "hang": {
        Process child = new ProcessBuilder("sleep", "600").inheritIO().start();
        Files.writeString(Paths.get(root, "child.pid"), Long.toString(child.pid()));
        Thread.sleep(600_000);
      }
      default:
        System.exit(0);
    }
  }
}
)java";

// A command that cannot be started also gives a nonzero result and throws.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& path) {
  std::string text = "'";
  text += path.string();
  text += '\'';
  return text;
}

// The compiled installer class, made once per test program.
const fs::path& compiled_classes() {
  static TempDir* dir = nullptr;
  static std::once_flag once;
  // If compiling throws, the flag stays unset and the next caller tries again.
  std::call_once(once, [] {
    dir = new TempDir();  // kept for the whole test program
    write_file(*dir / "src" / "Installer.java", kInstallerSource);
    fs::create_directories(*dir / "classes");
    run("javac -encoding UTF-8 -d " + quoted(*dir / "classes") + " " +
        quoted(*dir / "src" / "Installer.java"));
  });
  return dir->path();
}

}  // namespace

std::string build_loader_installer(const LoaderInstaller& installer) {
  const fs::path& classes = compiled_classes();
  TempDir stage;
  const char* behaviour = "install";
  switch (installer.behaviour) {
    case LoaderInstaller::Behaviour::install:
      behaviour = "install";
      break;
    case LoaderInstaller::Behaviour::exit_quietly:
      behaviour = "quiet";
      break;
    case LoaderInstaller::Behaviour::fail:
      behaviour = "fail";
      break;
    case LoaderInstaller::Behaviour::hang:
      behaviour = "hang";
      break;
  }
  write_file(stage / "content" / "installer-behaviour.txt", behaviour);
  // The key "mods/a.jar" is staged as payload/mods/a.jar, and the installer strips that prefix to
  // write ROOT/mods/a.jar.
  for (const auto& [path, content] : installer.payload)
    write_file(stage / "content" / "payload" / path, content);
  if (installer.version_json)
    write_file(stage / "content" / "version.json", *installer.version_json);
  if (installer.install_profile_json)
    write_file(stage / "content" / "install_profile.json", *installer.install_profile_json);
  // Each -C applies to the "." after it, which puts the class and the content at the archive's
  // root, where java and getEntry look for them.
  run("jar --create --file " + quoted(stage / "installer.jar") + " --main-class Installer -C " +
      quoted(classes / "classes") + " . -C " + quoted(stage / "content") + " .");
  return read_file(stage / "installer.jar");
}

}  // namespace test_support
