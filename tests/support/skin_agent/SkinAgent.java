// A stand-in for the authentication agent, loaded with -javaagent before the
// game: it reads the prefetched server metadata, fetches the player's
// profile from the server named by its argument, checks the textures
// signature with the metadata's public key (SHA1withRSA) and prints the
// SHA-256 of the texture the profile names. Lines go to standard output,
// each starting with "SKIN-AGENT ".

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.lang.instrument.Instrumentation;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.security.KeyFactory;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.security.Signature;
import java.security.spec.X509EncodedKeySpec;
import java.util.Base64;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

public final class SkinAgent {
  private SkinAgent() {}

  public static void premain(String base, Instrumentation instrumentation) {
    try {
      run(base);
    } catch (Exception e) {
      System.out.println("SKIN-AGENT failed " + e);
    }
    System.out.flush();
  }

  private static void run(String base) throws Exception {
    String prefetched = new String(
        Base64.getDecoder().decode(System.getProperty("authlibinjector.yggdrasil.prefetched")),
        StandardCharsets.UTF_8);
    String served = new String(fetch(base), StandardCharsets.UTF_8);
    System.out.println("SKIN-AGENT metadata-matches " + prefetched.equals(served));
    System.out.println("SKIN-AGENT side " + System.getProperty("authlibinjector.side"));

    String uuid = argumentAfter("--uuid");
    String profile = new String(
        fetch(base + "sessionserver/session/minecraft/profile/" + uuid), StandardCharsets.UTF_8);
    String value = member(profile, "value");
    byte[] signature = Base64.getDecoder().decode(member(profile, "signature"));

    String pem = member(prefetched, "signaturePublickey");
    String body = pem.replace("-----BEGIN PUBLIC KEY-----", "")
                      .replace("-----END PUBLIC KEY-----", "")
                      .replaceAll("\\s", "");
    PublicKey key = KeyFactory.getInstance("RSA").generatePublic(
        new X509EncodedKeySpec(Base64.getDecoder().decode(body)));
    Signature verifier = Signature.getInstance("SHA1withRSA");
    verifier.initVerify(key);
    verifier.update(value.getBytes(StandardCharsets.ISO_8859_1));
    System.out.println("SKIN-AGENT signature-valid " + verifier.verify(signature));

    String textures = new String(Base64.getDecoder().decode(value), StandardCharsets.UTF_8);
    System.out.println("SKIN-AGENT model " + member(textures, "model"));
    byte[] png = fetch(member(textures, "url"));
    StringBuilder hex = new StringBuilder();
    for (byte b : MessageDigest.getInstance("SHA-256").digest(png)) {
      hex.append(String.format("%02x", b & 0xff));
    }
    System.out.println("SKIN-AGENT texture-sha256 " + hex);
  }

  private static String argumentAfter(String flag) {
    String[] words = System.getProperty("sun.java.command", "").split(" ");
    for (int i = 0; i + 1 < words.length; i++) {
      if (words[i].equals(flag)) return words[i + 1];
    }
    throw new IllegalStateException("no " + flag);
  }

  // The string member `key` of a JSON text, with its escapes undone.
  private static String member(String json, String key) {
    Matcher m = Pattern.compile("\"" + key + "\":\"((?:[^\"\\\\]|\\\\.)*)\"").matcher(json);
    if (!m.find()) throw new IllegalStateException("no " + key);
    return m.group(1).replace("\\n", "\n").replace("\\/", "/").replace("\\\"", "\"");
  }

  private static byte[] fetch(String address) throws Exception {
    HttpURLConnection connection = (HttpURLConnection) new URL(address).openConnection();
    connection.setConnectTimeout(5000);
    connection.setReadTimeout(5000);
    try (InputStream in = connection.getInputStream()) {
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      byte[] buffer = new byte[8192];
      for (int n; (n = in.read(buffer)) > 0;) out.write(buffer, 0, n);
      return out.toByteArray();
    }
  }
}
