package tarvane.io;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.Map;
import org.junit.jupiter.api.Assumptions;

/**
 * A SoftHSM2 token directory of the test run's own: a configuration naming it
 * (SOFTHSM2_CONF) and one token made with softhsm2-util. The system's tokens
 * are never touched. Children get the configuration and SoftHSM's module
 * directory on their library path through their environment.
 */
public final class SoftHsm implements AutoCloseable {
    public static final String LABEL = "vorna java";
    public static final String PIN = "1234";
    public static final String SO_PIN = "87654321";
    /** The first slot holding a token: the one made here. */
    public static final String PATH = "pkcs11:\\softhsm2";

    public final Path dir;
    public final Map<String, String> env;

    private SoftHsm(Path dir, Map<String, String> env) {
        this.dir = dir;
        this.env = env;
    }

    public static String moduleDir() {
        for (String d : new String[] {"/usr/lib/softhsm", "/usr/lib/x86_64-linux-gnu/softhsm", "/usr/local/lib/softhsm"}) {
            if (Files.exists(Path.of(d, "libsofthsm2.so"))) return d;
        }
        return null;
    }

    /** Skips the test without SoftHSM2, or fails it under VORNA_REQUIRE_PEERS=1. */
    public static SoftHsm make() throws IOException, InterruptedException {
        return make(PIN);
    }

    /** The same with a user PIN of its own (given to softhsm2-util in its UTF-8 form). */
    public static SoftHsm make(String pin) throws IOException, InterruptedException {
        String mod = moduleDir();
        boolean util = mod != null && new ProcessBuilder("softhsm2-util", "--version").start().waitFor() == 0;
        if (!util) {
            if ("1".equals(System.getenv("VORNA_REQUIRE_PEERS"))) fail("SoftHSM2 missing (VORNA_REQUIRE_PEERS=1)");
            Assumptions.assumeTrue(false, "SoftHSM2 not installed");
        }
        Path dir = Files.createTempDirectory("vorna-java-softhsm");
        Files.createDirectory(dir.resolve("tokens"));
        Path conf = dir.resolve("softhsm2.conf");
        Files.writeString(conf, "directories.tokendir = " + dir.resolve("tokens")
                + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        Map<String, String> env = Map.of("SOFTHSM2_CONF", conf.toString(), "LD_LIBRARY_PATH", mod);
        ProcessBuilder pb = new ProcessBuilder("softhsm2-util", "--init-token", "--free", "--label", LABEL,
                "--pin", pin, "--so-pin", SO_PIN);
        pb.environment().putAll(env);
        pb.redirectErrorStream(true);
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes());
        if (p.waitFor() != 0) fail("softhsm2-util --init-token failed: " + out);
        return new SoftHsm(dir, env);
    }

    @Override
    public void close() throws IOException {
        try (var s = Files.walk(dir)) {
            s.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }
}
