import java.io.FileInputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.Properties;

// Prints the value of each named key of a properties file as the JDK reads
// it, one per line, in UTF-8.
public class ReadProperties {
  public static void main(String[] args) throws Exception {
    Properties properties = new Properties();
    try (InputStreamReader in =
        new InputStreamReader(new FileInputStream(args[0]), StandardCharsets.UTF_8)) {
      properties.load(in);
    }
    StringBuilder out = new StringBuilder();
    for (int i = 1; i < args.length; i++) out.append(properties.getProperty(args[i])).append('\n');
    System.out.write(out.toString().getBytes(StandardCharsets.UTF_8));
    System.out.flush();
  }
}
