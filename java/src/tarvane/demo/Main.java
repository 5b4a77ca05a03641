package tarvane.demo;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.stream.Stream;
import tarvane.io.TokenFile;
import tarvane.io.TokenFileInputStream;
import tarvane.io.TokenFileOutputStream;

/**
 * The library's main job, run in a real JVM against libvorna.so: writes a file
 * and a private file in its folder, reads both back and compares them, shows
 * their lengths, the folder's listing and the private file's mode, deletes the
 * private file, then asks a SoftHSM2 token whether it is inserted and logs out
 * of it. The token lives in the folder too (the configuration that
 * SOFTHSM2_CONF names); the job makes it when it is absent. Then come keys,
 * signatures and certificates on a PSE in the folder, the SoftHSM2 token and
 * the GOST test token ({@link KeysJob}).
 *
 * <pre>
 *   java -Djava.library.path=BUILD -cp CLASSES tarvane.demo.Main FOLDER
 * </pre>
 */
public final class Main {
    static final String TOKEN_LABEL = "vorna demo";
    static final String TOKEN_PIN = "1234";
    static final String TOKEN_SO_PIN = "87654321";
    static final String TOKEN_PATH = "pkcs11:\\softhsm2";

    private Main() {}

    public static void main(String[] args) throws Exception {
        Path dir = Path.of(args.length > 0 ? args[0] : "vorna-demo").toAbsolutePath();
        Files.createDirectories(dir);
        TokenFile files = new TokenFile(() -> TOKEN_PIN.toCharArray());
        System.out.println("libvorna loaded; working in " + dir);

        String text = dir.resolve("hello.txt").toString();
        String secret = dir.resolve("keys/secret.bin").toString();
        byte[] textBytes = "Hello from the JVM through libvorna.\n".getBytes(StandardCharsets.UTF_8);
        byte[] secretBytes = new byte[32];
        new SecureRandom().nextBytes(secretBytes);

        check(new TokenFileOutputStream().tokenFileWrite(text, textBytes) == textBytes.length, "write " + text);
        check(new TokenFileOutputStream().tokenPrivateFileWrite(secret, secretBytes) == secretBytes.length,
                "write " + secret);
        System.out.println("wrote " + text + " and the private file " + secret);

        check(Arrays.equals(new TokenFileInputStream().tokenFileRead(text), textBytes), "read back " + text);
        check(Arrays.equals(new TokenFileInputStream().tokenFileRead(secret), secretBytes), "read back " + secret);
        System.out.println("read both back: the bytes match");

        System.out.println("lengths: hello.txt " + files.tokenFileLength(text) + " bytes, secret.bin "
                + files.tokenFileLength(secret) + " bytes");
        String[] names = files.tokenFileList(dir.toString());
        Arrays.sort(names);
        System.out.println("listing of " + dir + ": " + String.join(", ", names));
        System.out.println("mode of secret.bin: "
                + PosixFilePermissions.toString(Files.getPosixFilePermissions(Path.of(secret))));

        check(files.tokenFileDelete(secret) && !files.tokenFileExists(secret), "delete " + secret);
        System.out.println("deleted secret.bin (overwritten with zeros, then removed)");
        Arrays.fill(secretBytes, (byte) 0);

        makeTokenWhenAbsent(dir);
        System.out.println("token \"" + TOKEN_LABEL + "\" at " + TOKEN_PATH + " inserted: "
                + files.tokenIsInserted(TOKEN_PATH));
        System.out.println("logged out of it: " + files.tokenLogout(TOKEN_PATH));

        new KeysJob(TOKEN_PIN).run(dir, TOKEN_PATH);
        System.out.println("main job done");
    }

    static void check(boolean ok, String what) {
        if (!ok) throw new IllegalStateException("failed: " + what);
    }

    /** Writes the SoftHSM2 configuration and makes the token, unless the folder already has them. */
    static void makeTokenWhenAbsent(Path dir) throws IOException, InterruptedException {
        String confName = System.getenv("SOFTHSM2_CONF");
        check(confName != null, "SOFTHSM2_CONF names the job's configuration");
        Path conf = Path.of(confName);
        Path tokens = dir.resolve("tokens");
        Files.createDirectories(tokens);
        if (!Files.exists(conf)) {
            Files.writeString(conf, "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        }
        boolean empty;
        try (Stream<Path> s = Files.list(tokens)) {
            empty = s.findAny().isEmpty();
        }
        if (!empty) {
            System.out.println("SoftHSM2 token found in " + tokens);
            return;
        }
        Process p = new ProcessBuilder("softhsm2-util", "--init-token", "--free", "--label", TOKEN_LABEL,
                "--pin", TOKEN_PIN, "--so-pin", TOKEN_SO_PIN).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        check(p.waitFor() == 0, "softhsm2-util --init-token: " + out);
        System.out.println("made the SoftHSM2 token \"" + TOKEN_LABEL + "\" in " + tokens);
    }
}
