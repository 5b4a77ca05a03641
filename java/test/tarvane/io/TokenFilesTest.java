package tarvane.io;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;

/** Existence and delete of token objects on SoftHSM2, in child JVMs; the certificate is made by openssl and written by pkcs11-tool. */
class TokenFilesTest {
    private static void run(SoftHsm hsm, String... cmd) throws Exception {
        ProcessBuilder pb = new ProcessBuilder(cmd);
        pb.environment().putAll(hsm.env);
        pb.redirectErrorStream(true);
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes());
        assertEquals(0, p.waitFor(), String.join(" ", cmd) + "\n" + out);
    }

    private static void writeCertificate(SoftHsm hsm, String hexId) throws Exception {
        writeCertificate(hsm, hexId, SoftHsm.PIN);
    }

    private static void writeCertificate(SoftHsm hsm, String hexId, String pin) throws Exception {
        Path der = hsm.dir.resolve("c.der");
        if (!Files.exists(der)) {
            run(hsm, "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", hsm.dir.resolve("k.pem").toString(), "-subj", "/CN=java", "-days", "1", "-outform",
                    "DER", "-out", der.toString());
        }
        run(hsm, "pkcs11-tool", "--module", SoftHsm.moduleDir() + "/libsofthsm2.so", "--token-label", SoftHsm.LABEL,
                "--login", "--pin", pin, "--write-object", der.toString(), "--type", "cert", "--id", hexId);
    }

    @Test
    void existsAndDeleteOnTokenObjects() throws Exception {
        try (SoftHsm hsm = SoftHsm.make()) {
            writeCertificate(hsm, "6331");            // c1
            writeCertificate(hsm, "7375625c6332");    // sub\c2
            String c1 = SoftHsm.PATH + "\\c1";
            String c2 = SoftHsm.PATH + "/sub/c2";
            // A refused PIN (null) costs no try, a wrong one fails with the token's answer, the right one deletes.
            ChildJvm c = ChildJvm.run(hsm.env, List.of(),
                    "exists", c1, "exists", SoftHsm.PATH + "\\sub", "exists", SoftHsm.PATH + "\\c",
                    "pin-null", "-", "delete", c1, "pin", "9999", "delete", c1, "exists", c1);
            assertEquals(List.of("exists true", "exists true", "exists false", "delete false", "delete false",
                    "exists true"), c.out.lines().toList());
            assertTrue(c.err.contains("token error: 0xa0\n"), c.err);
            ChildJvm d = ChildJvm.run(hsm.env, List.of(),
                    "pin", SoftHsm.PIN, "delete", c1, "exists", c1, "delete", c2, "exists", SoftHsm.PATH + "\\sub",
                    "delete", SoftHsm.PATH + "\\nothing");
            assertEquals(List.of("delete true", "exists false", "delete true", "exists false", "delete true"),
                    d.out.lines().toList());
            assertFalse(d.err.contains("token error:"), d.err);
        }
    }

    @Test
    void aCyrillicPinLogsIn() throws Exception {
        String pin = "\u043f\u0438\u043d1234";  // "пин1234"
        try (SoftHsm hsm = SoftHsm.make(pin)) {
            writeCertificate(hsm, "6331", pin);
            String c1 = SoftHsm.PATH + "\\c1";
            ChildJvm c = ChildJvm.run(hsm.env, List.of(), "pin", pin, "delete", c1, "exists", c1);
            assertEquals(List.of("delete true", "exists false"), c.out.lines().toList());
            assertFalse(c.err.contains("token error:"), c.err);
        }
    }

    @Test
    void aRemovedTokenIsNotDeleted() throws Exception {
        Path vtoken = Path.of(System.getProperty("java.library.path"), "vtoken");
        org.junit.jupiter.api.Assumptions.assumeTrue(Files.exists(vtoken.resolve("libvtoken.so")), "no libvtoken.so");
        ChildJvm c = ChildJvm.run(java.util.Map.of("LD_LIBRARY_PATH", vtoken.toString(), "VTOKEN_CONTROL", "remove"),
                List.of(), "pin", "1234", "delete", "pkcs11:\\vtoken\\c1", "exists", "pkcs11:\\vtoken\\c1");
        assertEquals(List.of("delete false", "exists false"), c.out.lines().toList());
        assertTrue(c.err.contains("token error: 0xe0\n"), c.err);
    }
}
