import java.lang.instrument.Instrumentation;

// Stands in for the authentication agent in tests: loaded with -javaagent,
// it reports its argument and the properties the launcher set for it, then
// lets the game start.
public final class FakeAgent {
  public static void premain(String argument, Instrumentation instrumentation) {
    System.out.println("AGENT " + argument);
    System.out.println("AGENT side=" + System.getProperty("authlibinjector.side"));
    String prefetched = System.getProperty("authlibinjector.yggdrasil.prefetched");
    System.out.println("AGENT prefetched=" + (prefetched == null ? "none" : prefetched.length()));
    System.out.flush();
  }
}
