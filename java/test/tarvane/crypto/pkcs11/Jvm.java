package tarvane.crypto.pkcs11;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Assumptions;
import tarvane.io.SoftHsm;

/**
 * Child JVMs of the wrapper tests: {@link WrapperChild} with -Xcheck:jni, the
 * GOST test token and SoftHSM2 on the library path, and the foreign-function
 * module that lets a child drive the test token's knobs ({@link VToken}).
 */
final class Jvm {
    /** The one warning the foreign-function module prints at start-up. */
    static final String INCUBATOR = "WARNING: Using incubator modules: jdk.incubator.foreign";

    final int rc;
    final String out;
    final String err;

    private Jvm(int rc, String out, String err) {
        this.rc = rc;
        this.out = out;
        this.err = err;
    }

    static Path build() {
        return Path.of(System.getProperty("java.library.path"));
    }

    static Path vtoken() {
        return build().resolve("vtoken/libvtoken.so");
    }

    static Path pseMaker() {
        return build().resolve("vorna_demo_pse");
    }

    /** Skips without the test token or the PSE maker, or fails under VORNA_REQUIRE_PEERS=1. */
    static void needTestToken() {
        if (Files.exists(vtoken()) && Files.exists(pseMaker())) return;
        if ("1".equals(System.getenv("VORNA_REQUIRE_PEERS"))) fail("test token or PSE maker not built: " + build());
        Assumptions.assumeTrue(false, "test token not built");
    }

    /** The environment of a child: the SoftHSM2 configuration and both modules on the library path. */
    static Map<String, String> env(SoftHsm hsm, String control) {
        Map<String, String> env = new HashMap<>();
        String path = build().resolve("vtoken").toString();
        String mod = SoftHsm.moduleDir();
        if (mod != null) path = path + ":" + mod;
        if (hsm != null) env.putAll(hsm.env);
        env.put("LD_LIBRARY_PATH", path);
        if (control != null) env.put("VTOKEN_CONTROL", control);
        return env;
    }

    /** Runs the child to its end; the exit code is the caller's to check. */
    static Jvm start(Map<String, String> env, String... args) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>();
        cmd.add(System.getProperty("java.home") + File.separator + "bin" + File.separator + "java");
        cmd.add("-Xcheck:jni");
        cmd.add("--add-modules=jdk.incubator.foreign");
        cmd.add("--enable-native-access=ALL-UNNAMED");
        cmd.add("-Djava.library.path=" + build());
        cmd.add("-Dvorna.pse.maker=" + pseMaker());
        cmd.add("-Dvorna.vtoken=" + vtoken());
        cmd.add("-cp");
        cmd.add(System.getProperty("vorna.classes"));
        cmd.add("tarvane.crypto.pkcs11.WrapperChild");
        cmd.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(cmd);
        pb.environment().putAll(env);
        // A folder of its own: relative and empty paths land there.
        Path cwd = Files.createTempDirectory("vorna-wrapper-cwd");
        pb.directory(cwd.toFile());
        File errFile = File.createTempFile("vorna-wrapper", ".err");
        try {
            pb.redirectError(errFile);
            Process p = pb.start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            int rc = p.waitFor();
            // The module's start-up notice is no diagnostic of the library's.
            String err = Files.readString(errFile.toPath(), StandardCharsets.UTF_8).replace(INCUBATOR + "\n", "");
            return new Jvm(rc, out, err);
        } finally {
            errFile.delete();
            try (var w = Files.walk(cwd)) {
                w.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }

    /** Runs the child, which must exit 0 with no JNI warning. */
    static Jvm run(Map<String, String> env, String... args) throws IOException, InterruptedException {
        Jvm j = start(env, args);
        String all = j.out + j.err;
        if (j.rc != 0) fail("child JVM " + String.join(" ", args) + " failed (" + j.rc + "):\n" + all);
        assertFalse(all.contains("WARNING"), "JNI warning in child JVM:\n" + all);
        return j;
    }
}
