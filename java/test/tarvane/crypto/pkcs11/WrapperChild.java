package tarvane.crypto.pkcs11;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Random;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;
import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.cryptopro.GOST3410PublicKeyAlgParameters;
import org.bouncycastle.asn1.x509.SubjectPublicKeyInfo;
import tarvane.demo.Gost;
import tarvane.io.TokenFileInputStream;

/**
 * The program of the wrapper tests' child JVMs. Each case runs its checks
 * itself (a failed one throws, so the JVM exits non-zero) and prints result
 * lines; the test reads standard error for the diagnostics.
 *
 * <pre>
 *   WrapperChild CASE [ARG...]
 * </pre>
 */
public final class WrapperChild {
    static final String VT = "pkcs11:\\vtoken";
    static final String PIN = "1234";
    static final String[] PARTS = {"mk.db3", "masks.db3", "kek.opq", "rand.opq"};
    static final byte[] UKM = HexFormat.of().parseHex("a1b2c3d4e5f60718");

    private WrapperChild() {}

    /** An attributes object: "getCategory" ()I and "setCategory" (I)V. */
    public static class Attrs {
        int category;
        int set = -1;

        Attrs(int category) {
            this.category = category;
        }

        public int getCategory() {
            return category;
        }

        public void setCategory(int c) {
            set = c;
        }
    }

    /** An attributes object whose methods throw. */
    public static class ThrowingAttrs {
        public int getCategory() {
            throw new IllegalStateException("getCategory refuses");
        }

        public void setCategory(int c) {
            throw new IllegalStateException("setCategory refuses");
        }
    }

    static void check(boolean ok, String what) {
        if (!ok) throw new AssertionError(what);
    }

    static String hex(int v) {
        return "0x" + Integer.toHexString(v);
    }

    static PKCS11Wrapper wrapper() {
        return new PKCS11Wrapper(PIN::toCharArray);
    }

    public static void main(String[] args) throws Exception {
        String vt = System.getProperty("vorna.vtoken");
        if (vt != null && Files.exists(Path.of(vt))) VToken.load();
        Path tmp = Files.createTempDirectory("vorna-wrapper");
        try {
            switch (args[0]) {
                case "pse" -> pse(tmp, args[1]);
                case "pse-dir" -> pseDir(tmp);
                case "certs" -> certs(args[1]);
                case "keys" -> keys();
                case "generate" -> generate(tmp);
                case "sign" -> sign(tmp);
                case "sign-fault" -> signFault(args[1]);
                case "derive" -> derive(tmp);
                case "bad-input" -> badInput(tmp, args[1]);
                case "memory" -> memory(tmp);
                case "threads" -> threads(tmp);
                case "prepare" -> prepare(Path.of(args[1]));
                case "daemon" -> daemon(args[1], Long.parseLong(args[2]));
                default -> throw new IllegalArgumentException(args[0]);
            }
        } finally {
            try (var s = Files.walk(tmp)) {
                s.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
        System.out.println("done " + args[0]);
    }

    /** A new PSE directory made by the main job's PSE maker. */
    static Path newPse(Path tmp) throws IOException, InterruptedException {
        Path pse = Files.createTempDirectory(tmp, "pse");
        Files.delete(pse);
        Process p = new ProcessBuilder(System.getProperty("vorna.pse.maker"), pse.toString()).redirectErrorStream(true)
                .start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        check(p.waitFor() == 0, "PSE maker: " + out);
        return pse;
    }

    static byte[][] parts(Path pse) {
        byte[][] parts = new byte[PARTS.length][];
        for (int i = 0; i < PARTS.length; i++) {
            parts[i] = new TokenFileInputStream().tokenFileRead(pse.resolve(PARTS[i]).toString());
            check(parts[i] != null, "read " + PARTS[i]);
        }
        return parts;
    }

    static int sum(byte[][] parts) {
        int n = 0;
        for (byte[] p : parts) n += p.length;
        return n;
    }

    // ---- PSE ----

    static void pse(Path tmp, String token) throws Exception {
        PKCS11Wrapper w = wrapper();
        byte[][] p = parts(newPse(tmp));
        check(w.nativeWritePSE(token, p[0], p[1], p[2], p[3]), "nativeWritePSE: " + hex(w.getLastError()));
        byte[] read = w.nativeReadPSE(token);
        check(read != null, "nativeReadPSE: " + hex(w.getLastError()));
        check(read.length == sum(p), "nativeReadPSE length " + read.length + ", parts " + sum(p));
        check(Arrays.equals(Arrays.copyOf(read, p[0].length), p[0]), "the master-key part comes first");
        byte[] raw = w.nativeReadRawPSE(token);
        check(raw != null, "nativeReadRawPSE: " + hex(w.getLastError()));
        check(raw.length == sum(p), "nativeReadRawPSE length " + raw.length);
        System.out.println("read " + read.length + " raw " + raw.length);
        // A raw write takes whatever parts it is given.
        check(w.nativeWriteRawPSE(token, p[0], null, null, null), "nativeWriteRawPSE with null arrays: "
                + hex(w.getLastError()));
        check(w.nativeErasePSE(token), "nativeErasePSE: " + hex(w.getLastError()));
        check(w.nativeReadPSE(token) == null, "nativeReadPSE after the erase");
        System.out.println("erased");
        // Every part is required by the full write: nothing is attempted.
        check(!w.nativeWritePSE(token, p[0], null, p[2], p[3]), "nativeWritePSE with a null part");
        check(w.getLastError() == 5, "setError after a null part: " + hex(w.getLastError()));
    }

    static void pseDir(Path tmp) throws Exception {
        PKCS11Wrapper w = wrapper();
        Path pse = newPse(tmp);
        check(w.nativeReadPSE(pse.toString()) == null, "nativeReadPSE of a directory");
        System.out.println("setError " + w.getLastError());
    }

    // ---- Certificates ----

    static List<String> sorted(String[] names) {
        if (names == null) return List.of();
        List<String> l = new ArrayList<>(Arrays.asList(names));
        l.sort(null);
        return l;
    }

    static void certs(String token) throws Exception {
        PKCS11Wrapper w = wrapper();
        // The first call logs in, so that the certificate natives find a login.
        check(w.nativeCertificateAliases(token) == null, "no certificates on a new token");
        byte[] c1 = Keys.bcCertificate("k1");
        byte[] c2 = Keys.bcCertificate("k2");
        Attrs in = new Attrs(2);
        check(w.nativeAddCertificateWithAttributes(token + "\\k1", c1, in), "add k1: " + hex(w.getLastError()));
        check(w.nativeAddCertificate(token + "\\k2", c2, false), "add k2: " + hex(w.getLastError()));
        Attrs out = new Attrs(0);
        check(Arrays.equals(w.nativeGetCertificateWithAttributes(token + "\\k1", out), c1), "get k1");
        check(out.set == 2, "category of k1 " + out.set);
        Attrs out2 = new Attrs(0);
        check(Arrays.equals(w.nativeGetCertificateWithAttributes(token + "\\k2", out2), c2), "get k2");
        check(out2.set == 1, "category of k2 " + out2.set);
        check(Arrays.equals(w.nativeGetCertificate(token + "\\k2"), c2), "nativeGetCertificate k2");
        check(sorted(w.nativeCertificateAliases(token)).equals(List.of("k1", "k2")),
                "aliases " + sorted(w.nativeCertificateAliases(token)));
        check(w.nativeDestroyEntry(token + "\\k1"), "destroy k1: " + hex(w.getLastError()));
        check(sorted(w.nativeCertificateAliases(token)).equals(List.of("k2")), "aliases after destroy");
        check(w.nativeGetCertificate(token + "\\k1") == null, "k1 is gone");
        System.out.println("add get destroy");
        // Bytes that are no certificate fail before anything is written.
        byte[] junk = "not a certificate".getBytes(StandardCharsets.UTF_8);
        check(!w.nativeAddCertificate(token + "\\junk", junk, true), "junk added");
        check(!w.nativeAddCertificate(token + "\\junk", Arrays.copyOf(c1, c1.length - 1), true), "cut DER added");
        check(sorted(w.nativeCertificateAliases(token)).equals(List.of("k2")), "junk written");
        System.out.println("junk refused");
        // Objects without the two methods.
        check(w.nativeGetCertificateWithAttributes(token + "\\k2", new Object()) == null, "get with a plain object");
        System.out.println("marker get-plain-object");
        check(!w.nativeAddCertificateWithAttributes(token + "\\k4", c1, new Object()), "add with a plain object");
        System.out.println("marker add-plain-object");
        // Methods that throw: the failure value, and the exception stays in Java's hands only as a failure.
        List<String> faults = new ArrayList<>();
        try {
            if (w.nativeAddCertificateWithAttributes(token + "\\k5", c1, new ThrowingAttrs())) faults.add("add succeeded");
        } catch (Throwable t) {
            faults.add("nativeAddCertificateWithAttributes let " + t + " through");
        }
        try {
            w.nativeGetCertificateWithAttributes(token + "\\k2", new ThrowingAttrs());
        } catch (Throwable t) {
            faults.add("nativeGetCertificateWithAttributes let " + t + " through");
        }
        check(sorted(w.nativeCertificateAliases(token)).equals(List.of("k2")), "written without a category");
        check(faults.isEmpty(), "throwing attributes: " + faults);
    }

    /** Key names on the test token: aliases, rename, destroy. */
    static void keys() throws Exception {
        PKCS11Wrapper w = wrapper();
        check(w.nativePrivateKeyAliases(VT) == null, "a new token lists no keys");
        check(w.getLastError() == 0, "no error for an empty list");
        for (String n : new String[] {"k1", "k2"}) {
            check(w.nativeGenerateKeyPair(VT + "\\" + n, "GOSTR3410-2012-256", "GOSTR3410-2012-256-A") != null,
                    "generate " + n + ": " + hex(w.getLastError()));
        }
        check(sorted(w.nativePrivateKeyAliases(VT)).equals(List.of("k1", "k2")), "aliases "
                + sorted(w.nativePrivateKeyAliases(VT)));
        check(w.nativeCertificateAliases(VT) == null, "no certificates");
        byte[] pub2 = w.nativeGetPublicKey(VT + "\\k2");
        check(w.nativeRenamePrivateKey(VT + "\\k2", VT + "\\k3"), "rename k2: " + hex(w.getLastError()));
        check(sorted(w.nativePrivateKeyAliases(VT)).equals(List.of("k1", "k3")), "aliases after rename");
        check(Arrays.equals(w.nativeGetPublicKey(VT + "\\k3"), pub2), "k3 is the key k2 was");
        check(!w.nativeRenamePrivateKey(VT + "\\k3", VT + "\\k3"), "renamed to its own name");
        check(!w.nativeRenamePrivateKey(VT + "\\none", VT + "\\k4"), "renamed a missing key");
        check(w.nativeDestroyEntry(VT + "\\k1"), "destroy k1: " + hex(w.getLastError()));
        check(sorted(w.nativePrivateKeyAliases(VT)).equals(List.of("k3")), "aliases after destroy");
        check(w.nativeGetPublicKey(VT + "\\k1") == null, "k1 is gone");
        System.out.println("keys listed renamed destroyed");
    }

    // ---- Key generation ----

    static final String[][] SETS = {
        // algorithm, parameter set, public-key parameter OID
        {"ECGOST3410", "CP-A", "1.2.643.2.2.35.1"},
        {"ECGOST3410", "CP-B", "1.2.643.2.2.35.2"},
        {"ECGOST3410", "CP-C", "1.2.643.2.2.35.3"},
        {"ECGOST3410", "CP-XA", "1.2.643.2.2.36.0"},
        {"ECGOST3410", "CP-XB", "1.2.643.2.2.36.1"},
        {"GOSTR3410-2012-256", "GOSTR3410-2012-256-A", "1.2.643.2.2.35.1"},
        {"GOSTR3410-2012-256", "GOSTR3410-2012-256-B", "1.2.643.2.2.35.3"},
        {"GOSTR3410-2012-256", "GOSTR3410-2012-256-C", "1.2.643.2.2.35.3"},
        {"GOSTR3410-2012-256", "GOSTR3410-2012-256-XA", "1.2.643.2.2.36.0"},
        {"GOSTR3410-2012-256", "GOSTR3410-2012-256-XB", "1.2.643.2.2.36.1"},
        {"GOSTR3410-2012-256", "CP-B", "1.2.643.2.2.35.2"},
        {"GOSTR3410-2012-512", "GOSTR3410-2012-512-A", "1.2.643.7.1.2.1.2.1"},
        {"GOSTR3410-2012-512", "GOSTR3410-2012-512-B", "1.2.643.7.1.2.1.2.2"},
    };
    /** The GOST 28147-89 CryptoPro A cipher set, the one cleared from 2001 keys. */
    static final ASN1ObjectIdentifier CIPHER_A = new ASN1ObjectIdentifier("1.2.643.2.2.31.1");

    static GOST3410PublicKeyAlgParameters params(byte[] spki) {
        return GOST3410PublicKeyAlgParameters.getInstance(
                SubjectPublicKeyInfo.getInstance(spki).getAlgorithm().getParameters());
    }

    static void generate(Path tmp) throws Exception {
        PKCS11Wrapper w = wrapper();
        boolean engine = Keys.haveEngine();
        String dir = newPse(tmp).toString();
        int i = 0;
        for (String where : new String[] {"token", "directory"}) {
            for (String[] s : SETS) {
                String path = where.equals("token") ? VT + "\\gen" + i++ : dir;
                String what = where + " " + s[0] + " " + s[1];
                byte[] spki = w.nativeGenerateKeyPair(path, s[0], s[1]);
                check(spki != null, what + ": " + hex(w.getLastError()));
                GOST3410PublicKeyAlgParameters p = params(spki);
                check(p.getPublicKeyParamSet().equals(new ASN1ObjectIdentifier(s[2])),
                        what + ": parameter set " + p.getPublicKeyParamSet());
                // No cipher set for 2012 keys, nor the CryptoPro A set for 2001 keys.
                ASN1ObjectIdentifier cipher = p.getEncryptionParamSet();
                check(s[0].equals("ECGOST3410") ? !CIPHER_A.equals(cipher) : cipher == null, what + ": cipher set " + cipher);
                System.out.println(what + " cipher set " + cipher);
                check(Arrays.equals(w.nativeGetPublicKey(path), spki), what + ": nativeGetPublicKey");
                if (engine) {
                    String err = Keys.engineParses(tmp, spki);
                    check(err == null, what + ": openssl pkey -engine gost -pubin: " + err);
                    String dump = Keys.asn1parse(tmp, spki);
                    // A cipher set is a GOST 28147-89 parameter OID, which openssl names "...28147-89...".
                    boolean shown = dump.contains("28147") || dump.contains(":1.2.643.2.2.31.");
                    check(shown == (cipher != null), what + " asn1parse:\n" + dump);
                }
            }
        }
        System.out.println("generated " + SETS.length + (engine ? " engine" : ""));
        String[][] unknown = {{"gostr3410-2012-256", "GOSTR3410-2012-256-A"}, {"GOST", "CP-A"},
            {"GOSTR3410-2012-256", "cp-a"}, {"GOSTR3410-2012-256", "GOSTR3410-2012-256-D"}};
        for (String[] u : unknown) {
            check(w.nativeGenerateKeyPair(VT + "\\bad", u[0], u[1]) == null, "generated " + u[0] + " " + u[1]);
            check(w.getLastError() == 0x71, u[0] + " " + u[1] + ": setError " + hex(w.getLastError()));
        }
        check(w.nativeGetPublicKey(VT + "\\bad") == null, "no key was made for unknown names");
        System.out.println("unknown names refused");
    }

    // ---- Signing ----

    static void sign(Path tmp) throws Exception {
        PKCS11Wrapper w = wrapper();
        boolean engine = Keys.haveEngine();
        byte[] hash = Gost.streebog256("signed on the test token".getBytes(StandardCharsets.UTF_8));
        String k = VT + "\\signer";
        byte[] spki = w.nativeGenerateKeyPair(k, "GOSTR3410-2012-256", "GOSTR3410-2012-256-A");
        check(spki != null, "generate: " + hex(w.getLastError()));
        long logins = VToken.calls("C_Login");
        byte[] s1 = w.nativeSign(k, Gost.forNative(hash));
        check(s1 != null, "first sign: " + hex(w.getLastError()));
        long finds = VToken.calls("C_FindObjectsInit");
        byte[] s2 = w.nativeSign(k, Gost.forNative(hash));
        check(s2 != null, "second sign: " + hex(w.getLastError()));
        check(VToken.calls("C_FindObjectsInit") == finds, "the second sign searched the token again");
        check(VToken.calls("C_Login") - logins <= 1, "more than one login for two signatures");
        check(s1.length == 64 && s2.length == 64, "signature lengths " + s1.length + " " + s2.length);
        check(Gost.verifies(spki, hash, s1) && Gost.verifies(spki, hash, s2), "Bouncy Castle verifies");
        if (engine) check(Keys.engineVerifies(tmp, spki, hash, s1), "the engine verifies");
        System.out.println("token signs twice" + (engine ? " engine" : ""));

        // 512-bit keys take 64-byte hashes.
        String k512 = VT + "\\signer512";
        byte[] spki512 = w.nativeGenerateKeyPair(k512, "GOSTR3410-2012-512", "GOSTR3410-2012-512-A");
        check(spki512 != null, "generate 512: " + hex(w.getLastError()));
        byte[] h512 = Gost.streebog512("512".getBytes(StandardCharsets.UTF_8));
        byte[] s512 = w.nativeSign(k512, Gost.forNative(h512));
        check(s512 != null && s512.length == 128 && Gost.verifies(spki512, h512, s512), "512-bit signature");

        // A hash of another length than the key's fails rather than being cut or padded.
        for (int n : new int[] {0, 31, 33, 64}) {
            check(w.nativeSign(k, new byte[n]) == null, "signed a " + n + "-byte hash with a 256-bit key");
            System.out.println("marker hash-" + n);
        }
        check(w.nativeSign(k512, hash) == null, "signed a 32-byte hash with a 512-bit key");
        check(w.nativeSign(k, hash) != null, "the key opens again after a refused hash");

        // A key kept in a PSE directory, twice: the second from the cache.
        Path pse = newPse(tmp);
        byte[] dspki = w.nativeGenerateKeyPair(pse.toString(), "GOSTR3410-2012-256", "GOSTR3410-2012-256-A");
        check(dspki != null, "generate in the PSE directory: " + hex(w.getLastError()));
        byte[] d1 = w.nativeSign(pse.toString(), Gost.forNative(hash));
        byte[] d2 = w.nativeSign(pse.toString(), Gost.forNative(hash));
        check(d1 != null && d2 != null, "directory key signs: " + hex(w.getLastError()));
        check(Gost.verifies(dspki, hash, d1) && Gost.verifies(dspki, hash, d2), "Bouncy Castle verifies the directory key");
        if (engine) check(Keys.engineVerifies(tmp, dspki, hash, d2), "the engine verifies the directory key");
        System.out.println("directory key signs twice");
    }

    /** Faults on the token key while it is cached: "once" (C_Sign fails once), "other" (another token). */
    static void signFault(String kind) throws Exception {
        PKCS11Wrapper w = wrapper();
        byte[] hash = Gost.streebog256(kind.getBytes(StandardCharsets.UTF_8));
        String k = VT + "\\fault";
        byte[] spki = w.nativeGenerateKeyPair(k, "GOSTR3410-2012-256", "GOSTR3410-2012-256-A");
        check(spki != null, "generate: " + hex(w.getLastError()));
        check(w.nativeSign(k, hash) != null, "sign: " + hex(w.getLastError()));
        if (kind.equals("once")) {
            VToken.control("fail C_Sign 0x32");
            byte[] s = w.nativeSign(k, Gost.forNative(hash));
            check(s != null, "sign after one failing C_Sign: " + hex(w.getLastError()));
            check(Gost.verifies(spki, hash, s), "the signature after the retry verifies");
            System.out.println("retried");
            return;
        }
        VToken.control("insert other");
        byte[] s = w.nativeSign(k, hash);
        System.out.println("other " + (s == null ? "null" : "signed") + " setError " + hex(w.getLastError()));
        check(s == null, "signed with the cached key of a token that was replaced");
        int code = w.getLastError();
        long finds = VToken.calls("C_FindObjectsInit");
        byte[] again = w.nativeSign(k, Gost.forNative(hash));
        check(again != null, "the next call opens the key again: " + hex(w.getLastError()));
        check(VToken.calls("C_FindObjectsInit") > finds, "the next call found a cached key");
        byte[] now = w.nativeGetPublicKey(k);
        check(now != null && !Arrays.equals(now, spki), "token B's key has new values");
        check(Gost.verifies(now, hash, again), "the new signature verifies with the other token's key");
        System.out.println("reopened");
        // The failing call hands Java the token's code.
        check(code != 0 && code != 5, "setError " + hex(code) + " when the token was replaced");
    }

    // ---- Key agreement ----

    static void derive(Path tmp) throws Exception {
        PKCS11Wrapper w = wrapper();
        String k1 = VT + "\\d1";
        String k2 = VT + "\\d2";
        byte[] p1 = w.nativeGenerateKeyPair(k1, "GOSTR3410-2012-256", "GOSTR3410-2012-256-A");
        byte[] p2 = w.nativeGenerateKeyPair(k2, "GOSTR3410-2012-256", "GOSTR3410-2012-256-A");
        check(p1 != null && p2 != null, "generate: " + hex(w.getLastError()));
        byte[] a = w.nativeDerive(k1, p2, UKM);
        byte[] b = w.nativeDerive(k2, p1, UKM);
        check(a != null && b != null, "derive: " + hex(w.getLastError()));
        check(a.length == 32 && Arrays.equals(a, b), "both sides derive one key");
        // Only the first 8 bytes of a longer UKM count.
        byte[] longer = Arrays.copyOf(UKM, 12);
        check(Arrays.equals(w.nativeDerive(k1, p2, longer), a), "a 12-byte UKM");
        if (Keys.haveEngine()) {
            Object[] peer = Keys.engineKey(tmp, "A");
            byte[] ours = w.nativeDerive(k1, (byte[]) peer[1], UKM);
            check(ours != null, "derive with the engine's key: " + hex(w.getLastError()));
            // The native hands out the token's key byte-reversed; the engine writes it as the token computes it.
            byte[] theirs = Gost.forNative(Keys.engineDerive(tmp, (Path) peer[0], p1, UKM));
            check(Arrays.equals(ours, theirs), "the engine derives (reversed) " + HexFormat.of().formatHex(theirs)
                    + ", the token " + HexFormat.of().formatHex(ours));
            System.out.println("engine agrees");
        }
        check(w.nativeDerive(k1, p2, Arrays.copyOf(UKM, 7)) == null, "a 7-byte UKM");
        System.out.println("marker short-ukm");
        check(w.nativeDerive(k1, "junk".getBytes(StandardCharsets.UTF_8), UKM) == null, "a junk peer key");
        Path pse = newPse(tmp);
        check(w.nativeGenerateKeyPair(pse.toString(), "GOSTR3410-2012-256", "GOSTR3410-2012-256-A") != null,
                "generate in the directory: " + hex(w.getLastError()));
        check(w.nativeDerive(pse.toString(), p2, UKM) == null, "a file key derived");
        check(w.getLastError() == 0x70, "setError for a file key " + hex(w.getLastError()));
        System.out.println("file key refused");
        List<String> names = sorted(w.nativePrivateKeyAliases(VT));
        check(names.containsAll(List.of("d1", "d2")), "private-key aliases " + names);
        System.out.println("aliases " + String.join(",", names));
    }

    // ---- Bad input ----

    interface Call {
        Object run() throws Exception;
    }

    /** The call must return the failure value (null or false) and throw nothing. */
    static void fails(String what, Call c) {
        Object r;
        try {
            r = c.run();
        } catch (Throwable t) {
            throw new AssertionError(what + " threw " + t, t);
        }
        check(r == null || Boolean.FALSE.equals(r), what + " did not fail: " + r);
    }

    /** The call returns whatever it returns, and throws nothing. */
    static void survives(String what, Call c) {
        try {
            c.run();
        } catch (Throwable t) {
            throw new AssertionError(what + " threw " + t, t);
        }
    }

    static void badInput(Path tmp, String token) throws Exception {
        PKCS11Wrapper w = wrapper();
        Path pse = newPse(tmp);
        String dir = pse.toString();
        byte[] spki = w.nativeGenerateKeyPair(dir, "GOSTR3410-2012-256", "GOSTR3410-2012-256-A");
        check(spki != null, "generate: " + hex(w.getLastError()));
        byte[] big = new byte[16 << 20];
        byte[] der = Keys.bcCertificate("bad input");
        byte[] hash = new byte[32];
        byte[] a = {1, 2, 3};
        String[] badPaths = {"", tmp.resolve("missing/x").toString(), "pkcs11:\\nomodule", "pkcs11:\\..\\..\\tmp\\x",
            "pkcs11:\\vtoken/../x", "pkcs119:\\vtoken\\x", "pkcs11", "pkcs11:\\" + "m".repeat(2000)};

        fails("nativeReadPSE(null)", () -> w.nativeReadPSE(null));
        fails("nativeReadRawPSE(null)", () -> w.nativeReadRawPSE(null));
        fails("nativeWritePSE(null)", () -> w.nativeWritePSE(null, a, a, a, a));
        fails("nativeWritePSE nulls", () -> w.nativeWritePSE(token, null, null, null, null));
        fails("nativeWritePSE 16 MiB", () -> w.nativeWritePSE(token, big, big, big, big));
        fails("nativeWriteRawPSE(null)", () -> w.nativeWriteRawPSE(null, null, null, null, null));
        fails("nativeErasePSE(null)", () -> w.nativeErasePSE(null));
        fails("nativeGetCertificate(null)", () -> w.nativeGetCertificate(null));
        fails("nativeGetCertificateWithAttributes(null)", () -> w.nativeGetCertificateWithAttributes(null, new Attrs(0)));
        fails("nativeGetCertificateWithAttributes(path, null)",
                () -> w.nativeGetCertificateWithAttributes(token + "\\none", null));
        fails("nativeAddCertificate(null)", () -> w.nativeAddCertificate(null, der, true));
        fails("nativeAddCertificate(path, null)", () -> w.nativeAddCertificate(token + "\\x", null, true));
        fails("nativeAddCertificate empty", () -> w.nativeAddCertificate(token + "\\x", new byte[0], true));
        fails("nativeAddCertificate 16 MiB", () -> w.nativeAddCertificate(token + "\\x", big, true));
        fails("nativeAddCertificateWithAttributes(null attrs)",
                () -> w.nativeAddCertificateWithAttributes(token + "\\x", der, null));
        fails("nativeAddCertificateWithAttributes(null path)",
                () -> w.nativeAddCertificateWithAttributes(null, der, new Attrs(1)));
        fails("nativeDestroyEntry(null)", () -> w.nativeDestroyEntry(null));
        fails("nativeCertificateAliases(null)", () -> w.nativeCertificateAliases(null));
        fails("nativePrivateKeyAliases(null)", () -> w.nativePrivateKeyAliases(null));
        fails("nativeRenamePrivateKey(null, x)", () -> w.nativeRenamePrivateKey(null, VT + "\\x"));
        fails("nativeRenamePrivateKey(x, null)", () -> w.nativeRenamePrivateKey(VT + "\\x", null));
        fails("nativeGenerateKeyPair(null)", () -> w.nativeGenerateKeyPair(null, "GOSTR3410-2012-256", "CP-A"));
        fails("nativeGenerateKeyPair(alg null)", () -> w.nativeGenerateKeyPair(VT + "\\n", null, "CP-A"));
        fails("nativeGenerateKeyPair(set null)", () -> w.nativeGenerateKeyPair(VT + "\\n", "GOSTR3410-2012-256", null));
        fails("nativeGetPublicKey(null)", () -> w.nativeGetPublicKey(null));
        fails("nativeSign(null)", () -> w.nativeSign(null, hash));
        fails("nativeSign(dir, null)", () -> w.nativeSign(dir, null));
        fails("nativeSign 16 MiB", () -> w.nativeSign(dir, big));
        fails("nativeDerive(null)", () -> w.nativeDerive(null, spki, UKM));
        fails("nativeDerive(key null)", () -> w.nativeDerive(VT + "\\x", null, UKM));
        fails("nativeDerive(ukm null)", () -> w.nativeDerive(VT + "\\x", spki, null));
        fails("nativeDerive 16 MiB", () -> w.nativeDerive(VT + "\\x", big, UKM));
        fails("nativeDerive 16 MiB ukm", () -> w.nativeDerive(dir, spki, big));
        System.out.println("null and large arguments refused");
        for (String p : badPaths) {
            // No key lives at these paths yet (a generation below may make one).
            fails("nativeGetPublicKey " + p, () -> w.nativeGetPublicKey(p));
            fails("nativeSign " + p, () -> w.nativeSign(p, hash));
            fails("nativeDerive " + p, () -> w.nativeDerive(p, spki, UKM));
            fails("nativeReadPSE " + p, () -> w.nativeReadPSE(p));
            fails("nativeReadRawPSE " + p, () -> w.nativeReadRawPSE(p));
            survives("nativeWritePSE " + p, () -> w.nativeWritePSE(p, a, a, a, a));
            survives("nativeWriteRawPSE " + p, () -> w.nativeWriteRawPSE(p, a, null, a, null));
            survives("nativeErasePSE " + p, () -> w.nativeErasePSE(p));
            fails("nativeGetCertificate " + p, () -> w.nativeGetCertificate(p));
            fails("nativeGetCertificateWithAttributes " + p, () -> w.nativeGetCertificateWithAttributes(p, new Attrs(0)));
            survives("nativeAddCertificate " + p, () -> w.nativeAddCertificate(p, der, true));
            survives("nativeAddCertificateWithAttributes " + p, () -> w.nativeAddCertificateWithAttributes(p, der, new Attrs(1)));
            survives("nativeDestroyEntry " + p, () -> w.nativeDestroyEntry(p));
            survives("nativeCertificateAliases " + p, () -> w.nativeCertificateAliases(p));
            survives("nativePrivateKeyAliases " + p, () -> w.nativePrivateKeyAliases(p));
            survives("nativeRenamePrivateKey " + p, () -> w.nativeRenamePrivateKey(p, p + "2"));
            survives("nativeGenerateKeyPair " + p, () -> w.nativeGenerateKeyPair(p, "GOSTR3410-2012-256", "CP-A"));
        }
        System.out.println("bad paths survived");

        // PIN sources that return null or throw: the login is refused, the native fails, nothing escapes.
        String k = VT + "\\pinned";
        check(w.nativeGenerateKeyPair(k, "GOSTR3410-2012-256", "GOSTR3410-2012-256-A") != null, "generate " + k);
        VToken.control("logout");
        PKCS11Wrapper nullPin = new PKCS11Wrapper(() -> null);
        fails("nativeSign with a null PIN", () -> nullPin.nativeSign(k, hash));
        check(nullPin.getLastError() != 0, "setError after a refused login");
        PKCS11Wrapper throwing = new PKCS11Wrapper(() -> {
            throw new IllegalStateException("no PIN today");
        });
        fails("nativeSign with a throwing PIN source", () -> throwing.nativeSign(k, hash));
        fails("nativeGetPublicKey with a throwing PIN source", () -> throwing.nativeGetPublicKey(k));
        check(w.nativeSign(k, hash) != null, "sign with the right PIN: " + hex(w.getLastError()));
        System.out.println("PIN callbacks refused");

        // The token removed while a thread signs.
        AtomicBoolean stop = new AtomicBoolean();
        AtomicInteger nulls = new AtomicInteger();
        Thread signer = new Thread(() -> {
            while (!stop.get()) {
                if (w.nativeSign(k, hash) == null) nulls.incrementAndGet();
            }
        });
        signer.start();
        Thread.sleep(100);
        VToken.control("remove");
        Thread.sleep(100);
        stop.set(true);
        signer.join();
        check(nulls.get() > 0, "signed without a token");
        fails("nativeGetPublicKey without a token", () -> w.nativeGetPublicKey(k));
        VToken.control("insert");
        w.nativeSign(k, hash);
        check(w.nativeSign(k, hash) != null, "sign after the token came back: " + hex(w.getLastError()));
        System.out.println("token removed and back");
    }

    // ---- Memory ----

    static long rssKiB() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        throw new IOException("no VmRSS");
    }

    /** On the test token, which keeps its objects in memory: a SoftHSM2 read rewrites a file each time. */
    static void memory(Path tmp) throws Exception {
        String token = VT;
        PKCS11Wrapper w = wrapper();
        Path pse = newPse(tmp);
        String dir = pse.toString();
        byte[][] p = parts(pse);
        check(w.nativeWritePSE(token, p[0], p[1], p[2], p[3]), "write the PSE: " + hex(w.getLastError()));
        check(w.nativeGenerateKeyPair(dir, "GOSTR3410-2012-256", "GOSTR3410-2012-256-A") != null, "generate");
        check(w.nativeGenerateKeyPair(VT + "\\m1", "GOSTR3410-2012-256", "GOSTR3410-2012-256-A") != null, "generate m1");
        byte[] hash = new byte[32];
        hash[0] = 1;
        Object[][] calls = {
            {"nativeSign", (Supplier<Object>) () -> w.nativeSign(dir, hash)},
            {"nativeGetPublicKey", (Supplier<Object>) () -> w.nativeGetPublicKey(dir)},
            {"nativePrivateKeyAliases", (Supplier<Object>) () -> w.nativePrivateKeyAliases(VT)},
            {"nativeReadPSE", (Supplier<Object>) () -> w.nativeReadPSE(token)},
        };
        for (Object[] c : calls) {
            @SuppressWarnings("unchecked")
            Supplier<Object> call = (Supplier<Object>) c[1];
            for (int i = 0; i < 2000; i++) check(call.get() != null, c[0] + " failed in the warm-up");
            // The least growth of three loops: the heap and malloc arenas grow now and then, a leak every time.
            long least = Long.MAX_VALUE;
            for (int round = 0; round < 3; round++) {
                System.gc();
                long before = rssKiB();
                for (int i = 0; i < 10000; i++) check(call.get() != null, c[0] + " failed");
                System.gc();
                least = Math.min(least, rssKiB() - before);
            }
            System.out.println("rss " + c[0] + " " + least);
        }
    }

    // ---- Threads ----

    static void threads(Path tmp) throws Exception {
        PKCS11Wrapper w = wrapper();
        Path pse = newPse(tmp);
        String dir = pse.toString();
        String k = VT + "\\threads";
        byte[] tspki = w.nativeGenerateKeyPair(k, "GOSTR3410-2012-256", "GOSTR3410-2012-256-A");
        byte[] dspki = w.nativeGenerateKeyPair(dir, "GOSTR3410-2012-256", "GOSTR3410-2012-256-A");
        check(tspki != null && dspki != null, "generate: " + hex(w.getLastError()));
        for (String[] target : new String[][] {{k, "token"}, {dir, "directory"}}) {
            byte[] spki = target[1].equals("token") ? tspki : dspki;
            AtomicInteger bad = new AtomicInteger();
            AtomicInteger failed = new AtomicInteger();
            AtomicBoolean stop = new AtomicBoolean();
            Thread faults = new Thread(() -> {
                // C_Sign fails now and then on the token.
                Random r = new Random(1);
                while (!stop.get()) {
                    VToken.control("fail C_Sign 0x32");
                    try {
                        Thread.sleep(1 + r.nextInt(5));
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            });
            if (target[1].equals("token")) faults.start();
            List<Thread> ts = new ArrayList<>();
            for (int t = 0; t < 8; t++) {
                final int seed = t;
                PKCS11Wrapper own = wrapper();
                ts.add(new Thread(() -> {
                    Random r = new Random(seed);
                    for (int i = 0; i < 1000; i++) {
                        byte[] h = new byte[32];
                        r.nextBytes(h);
                        byte[] s = own.nativeSign(target[0], h);
                        if (s == null) failed.incrementAndGet();
                        else if (!Gost.verifies(spki, Gost.forNative(h), s)) bad.incrementAndGet();
                    }
                }));
            }
            ts.forEach(Thread::start);
            for (Thread t : ts) t.join();
            stop.set(true);
            if (faults.isAlive()) faults.join();
            System.out.println("threads " + target[1] + " failed " + failed.get() + " bad " + bad.get());
            check(bad.get() == 0, target[1] + ": " + bad.get() + " signatures do not verify");
            check(failed.get() < 8000, target[1] + ": no signature at all");
        }
    }

    /** Makes a PSE directory with a key for the daemon children. */
    static void prepare(Path pse) throws Exception {
        Process p = new ProcessBuilder(System.getProperty("vorna.pse.maker"), pse.toString()).redirectErrorStream(true)
                .start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        check(p.waitFor() == 0, "PSE maker: " + out);
        PKCS11Wrapper w = wrapper();
        check(w.nativeGenerateKeyPair(pse.toString(), "GOSTR3410-2012-256", "GOSTR3410-2012-256-A") != null,
                "generate: " + hex(w.getLastError()));
    }

    /** A daemon thread signs with the directory key while main returns after a while. */
    static void daemon(String dir, long micros) throws Exception {
        PKCS11Wrapper w = wrapper();
        byte[] hash = new byte[32];
        check(w.nativeSign(dir, hash) != null, "sign: " + hex(w.getLastError()));
        Thread t = new Thread(() -> {
            while (true) w.nativeSign(dir, hash);
        });
        t.setDaemon(true);
        t.start();
        Thread.sleep(micros / 1000, (int) (micros % 1000) * 1000);
    }
}
