import java.io.ByteArrayOutputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Enumeration;
import java.util.List;
import java.util.TreeMap;
import java.util.jar.JarEntry;
import java.util.jar.JarOutputStream;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.commons.ClassRemapper;
import org.objectweb.asm.commons.Remapper;

/**
 * Build step of the window agent: packs the agent's classes together with the
 * ASM library, moving ASM under app/vantlock/internal/asm so that it cannot
 * clash with another ASM on the game's class path.
 *
 * Usage: JarRelocator OUTPUT.jar LICENSE-FILE AGENT-CLASSES-DIR ASM.jar
 */
public final class JarRelocator {
    private static final String FROM = "org/objectweb/asm/";
    private static final String TO = "app/vantlock/internal/asm/";
    // A fixed time keeps the jar the same from build to build.
    private static final long ENTRY_TIME = 315532800000L + 86400000L;

    private static final Remapper MOVE_ASM = new Remapper() {
        @Override
        public String map(String internalName) {
            return internalName.startsWith(FROM) ? TO + internalName.substring(FROM.length()) : internalName;
        }
    };

    public static void main(String[] args) throws IOException {
        Path output = Paths.get(args[0]);
        Path license = Paths.get(args[1]);
        Path agentClasses = Paths.get(args[2]);
        Path asmJar = Paths.get(args[3]);

        TreeMap<String, byte[]> entries = new TreeMap<>();
        try (Stream<Path> files = Files.walk(agentClasses)) {
            for (Path file : (Iterable<Path>) files.filter(Files::isRegularFile).sorted()::iterator) {
                String name = agentClasses.relativize(file).toString().replace('\\', '/');
                entries.put(name, relocate(Files.readAllBytes(file)));
            }
        }
        try (ZipFile asm = new ZipFile(asmJar.toFile())) {
            List<? extends ZipEntry> list = Collections.list(asm.entries());
            for (ZipEntry entry : list) {
                String name = entry.getName();
                if (!name.endsWith(".class") || !name.startsWith(FROM)) {
                    continue;  // manifest, module descriptor, build metadata
                }
                try (InputStream in = asm.getInputStream(entry)) {
                    entries.put(TO + name.substring(FROM.length()), relocate(readAll(in)));
                }
            }
        }

        String manifest = "Manifest-Version: 1.0\r\nPremain-Class: app.vantlock.agent.WindowAgent\r\n\r\n";
        try (JarOutputStream jar = new JarOutputStream(new FileOutputStream(output.toFile()))) {
            put(jar, "META-INF/MANIFEST.MF", manifest.getBytes("UTF-8"));
            put(jar, "META-INF/LICENSE-ASM.txt", Files.readAllBytes(license));
            for (java.util.Map.Entry<String, byte[]> entry : entries.entrySet()) {
                put(jar, entry.getKey(), entry.getValue());
            }
        }
    }

    private static byte[] relocate(byte[] classFile) {
        ClassReader reader = new ClassReader(classFile);
        ClassWriter writer = new ClassWriter(0);
        reader.accept(new ClassRemapper(writer, MOVE_ASM), 0);
        return writer.toByteArray();
    }

    private static void put(JarOutputStream jar, String name, byte[] bytes) throws IOException {
        JarEntry entry = new JarEntry(name);
        entry.setTime(ENTRY_TIME);
        jar.putNextEntry(entry);
        jar.write(bytes);
        jar.closeEntry();
    }

    private static byte[] readAll(InputStream in) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] buffer = new byte[8192];
        for (int n; (n = in.read(buffer)) > 0; ) {
            out.write(buffer, 0, n);
        }
        return out.toByteArray();
    }
}
