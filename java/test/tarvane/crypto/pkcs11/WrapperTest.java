package tarvane.crypto.pkcs11;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import tarvane.io.SoftHsm;

/**
 * The seventeen PKCS11Wrapper natives in child JVMs with -Xcheck:jni: PSEs and
 * certificates on a SoftHSM2 token, keys on the GOST test token and in PSE
 * directories, checked by Bouncy Castle and the GOST engine; bad input,
 * memory over long loops, threads and JVM exits while natives run.
 */
class WrapperTest {
    @BeforeEach
    void needs() {
        Jvm.needTestToken();
    }

    static void noCrash(Jvm j) {
        assertFalse((j.out + j.err).contains("A fatal error has been detected"), j.out + j.err);
    }

    @Test
    void pseOnSoftHsm() throws Exception {
        try (SoftHsm hsm = SoftHsm.make()) {
            Jvm j = Jvm.run(Jvm.env(hsm, null), "pse", SoftHsm.PATH);
            assertTrue(j.out.contains("erased"), j.out);
        }
    }

    @Test
    void pseDirectoryReadIsNotFound() throws Exception {
        Jvm j = Jvm.run(Jvm.env(null, null), "pse-dir");
        assertTrue(j.out.contains("setError 5\n"), j.out);
        assertTrue(j.err.contains(":nativeReadPSE:PSE not found or corrupted:"), j.err);
        assertFalse(j.err.contains("token error:"), j.err);
    }

    @Test
    void certificatesOnSoftHsm() throws Exception {
        try (SoftHsm hsm = SoftHsm.make()) {
            Jvm j = Jvm.run(Jvm.env(hsm, null), "certs", SoftHsm.PATH);
            assertTrue(j.out.contains("junk refused"), j.out);
            String afterGet = j.err;
            assertTrue(afterGet.contains(":nativeGetCertificate:internal error:"), j.err);
            assertTrue(afterGet.contains(":nativeAddCertificate:internal error:"), j.err);
        }
    }

    @Test
    void keyNamesOnTheTestToken() throws Exception {
        Jvm j = Jvm.run(Jvm.env(null, null), "keys");
        assertTrue(j.out.contains("keys listed renamed destroyed"), j.out);
        assertTrue(j.err.contains(":nativeRenamePrivateKey:internal error:"), j.err);
    }

    @Test
    void generateTableAndUnknownNames() throws Exception {
        Jvm j = Jvm.run(Jvm.env(null, null), "generate");
        assertTrue(j.out.contains("unknown names refused"), j.out);
        assertTrue(j.err.contains(":nativeGenerateKeyPair:unknown or usupportedalgorithm:"), j.err);
        assertTrue(j.err.contains(":nativeGenerateKeyPair:unknown parameters:"), j.err);
        assertTrue(j.err.contains("token error: 0x71\n"), j.err);
    }

    @Test
    void signTwiceOnTokenAndDirectory() throws Exception {
        Jvm j = Jvm.run(Jvm.env(null, null), "sign");
        assertTrue(j.out.contains("directory key signs twice"), j.out);
        assertTrue(j.err.contains(":nativeSign:internal error:"), j.err);
    }

    @Test
    void signRetriesOneFailingCSign() throws Exception {
        Jvm j = Jvm.run(Jvm.env(null, null), "sign-fault", "once");
        assertTrue(j.out.contains("retried"), j.out);
    }

    @Test
    void signOnAnotherTokenDropsTheCachedKey() throws Exception {
        Jvm j = Jvm.run(Jvm.env(null, null), "sign-fault", "other");
        assertTrue(j.out.contains("reopened"), j.out);
        assertTrue(j.err.contains("token error: 0x"), j.err);
        assertTrue(j.err.contains(":nativeSign:"), j.err);
    }

    @Test
    void deriveAgreesWithTheEngine() throws Exception {
        Jvm j = Jvm.run(Jvm.env(null, null), "derive");
        assertTrue(j.out.contains("file key refused"), j.out);
        assertTrue(j.err.contains(":nativeDerive:internal error:"), j.err);
        assertTrue(j.err.contains(":nativeDerive:unsupported mechamism:"), j.err);
        assertTrue(j.err.contains("token error: 0x70\n"), j.err);
    }

    @Test
    void badInputFailsWithoutCrash() throws Exception {
        try (SoftHsm hsm = SoftHsm.make()) {
            Jvm j = Jvm.run(Jvm.env(hsm, null), "bad-input", SoftHsm.PATH);
            noCrash(j);
            assertTrue(j.out.contains("token removed and back"), j.out);
        }
    }

    @Test
    void memorySteadyOver10000Calls() throws Exception {
        Jvm j = Jvm.run(Jvm.env(null, null), "memory");
        List<String> lines = j.out.lines().filter(l -> l.startsWith("rss ")).toList();
        assertEquals(4, lines.size(), j.out);
        for (String l : lines) {
            long kib = Long.parseLong(l.substring(l.lastIndexOf(' ') + 1));
            assertTrue(kib < 1024, l);
        }
    }

    @Test
    void signFromEightThreads() throws Exception {
        Jvm j = Jvm.run(Jvm.env(null, null), "threads");
        assertTrue(j.out.contains("threads directory"), j.out);
    }

    @Test
    void jvmExitsWhileADaemonThreadSigns() throws Exception {
        Path dir = Files.createTempDirectory("vorna-daemon");
        try {
            Path pse = dir.resolve("pse");
            Jvm.run(Jvm.env(null, null), "prepare", pse.toString());
            ExecutorService pool = Executors.newFixedThreadPool(4);
            List<Future<Jvm>> runs = new ArrayList<>();
            for (int i = 0; i < 100; i++) {
                long micros = (i * 7919L) % 20000;
                runs.add(pool.submit(() -> Jvm.start(Jvm.env(null, null), "daemon", pse.toString(),
                        Long.toString(micros))));
            }
            pool.shutdown();
            for (Future<Jvm> f : runs) {
                Jvm j = f.get();
                noCrash(j);
                assertEquals(0, j.rc, j.out + j.err);
            }
        } finally {
            try (var s = Files.walk(dir)) {
                s.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }
}
