package app.vantlock.agent;

import java.lang.instrument.ClassFileTransformer;
import java.lang.instrument.Instrumentation;
import java.security.ProtectionDomain;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/**
 * Maximizes every game window as it is shown: glfwShowWindow(long) gets a call
 * of glfwMaximizeWindow(window) before each of its returns. Games whose GLFW
 * cannot be rewritten start unchanged.
 */
public final class WindowAgent {
    private static final String GLFW = "org/lwjgl/glfw/GLFW";

    private WindowAgent() {}

    public static void premain(String arguments, Instrumentation instrumentation) {
        instrumentation.addTransformer(new MaximizeOnShow());
    }

    private static final class MaximizeOnShow implements ClassFileTransformer {
        @Override
        public byte[] transform(ClassLoader loader, String className, Class<?> redefined,
                                ProtectionDomain domain, byte[] classFile) {
            if (!GLFW.equals(className)) {
                return null;
            }
            try {
                ClassReader reader = new ClassReader(classFile);
                ClassWriter writer = new ClassWriter(reader, ClassWriter.COMPUTE_MAXS);
                reader.accept(new ShowWindowRewriter(writer), 0);
                byte[] rewritten = writer.toByteArray();
                System.out.println("[Vantlock] GLFW maximize hook ready");
                return rewritten;
            } catch (Throwable failure) {
                System.err.println("[Vantlock] Window maximize hook unavailable: " + failure);
                return null;
            }
        }
    }

    private static final class ShowWindowRewriter extends ClassVisitor {
        ShowWindowRewriter(ClassVisitor next) {
            super(Opcodes.ASM9, next);
        }

        @Override
        public MethodVisitor visitMethod(int access, String name, String descriptor, String signature,
                                         String[] exceptions) {
            MethodVisitor method = super.visitMethod(access, name, descriptor, signature, exceptions);
            if (method == null || !"glfwShowWindow".equals(name) || !"(J)V".equals(descriptor)) {
                return method;
            }
            return new MethodVisitor(Opcodes.ASM9, method) {
                @Override
                public void visitInsn(int opcode) {
                    if (opcode == Opcodes.RETURN) {
                        super.visitVarInsn(Opcodes.LLOAD, 0);
                        super.visitMethodInsn(Opcodes.INVOKESTATIC, GLFW, "glfwMaximizeWindow", "(J)V", false);
                    }
                    super.visitInsn(opcode);
                }
            };
        }
    }
}
