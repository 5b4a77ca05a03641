package tarvane.io;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/** Runs {@link Child} in a JVM of its own with -Xcheck:jni and collects its output. */
final class ChildJvm {
    final String out;
    final String err;

    private ChildJvm(String out, String err) {
        this.out = out;
        this.err = err;
    }

    static ChildJvm run(Map<String, String> env, List<String> jvmOptions, String... args)
            throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>();
        cmd.add(System.getProperty("java.home") + File.separator + "bin" + File.separator + "java");
        cmd.add("-Xcheck:jni");
        cmd.addAll(jvmOptions);
        cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        cmd.add("-cp");
        cmd.add(System.getProperty("vorna.classes"));
        cmd.add(Child.class.getName());
        cmd.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(cmd);
        pb.environment().putAll(env);
        File errFile = File.createTempFile("vorna-child", ".err");
        try {
            pb.redirectError(errFile);
            Process p = pb.start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            int rc = p.waitFor();
            String err = java.nio.file.Files.readString(errFile.toPath(), StandardCharsets.UTF_8);
            assertEquals(0, rc, "child JVM failed:\n" + out + err);
            // -Xcheck:jni reports misuse as warnings on either stream.
            assertFalse((out + err).contains("WARNING"), "JNI warning in child JVM:\n" + out + err);
            return new ChildJvm(out, err);
        } finally {
            errFile.delete();
        }
    }

    static ChildJvm run(String... args) throws IOException, InterruptedException {
        return run(Map.of(), List.of(), args);
    }
}
