package tarvane.crypto.pkcs11;

import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.spec.ECGenParameterSpec;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Date;
import java.util.HexFormat;
import java.util.List;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.SubjectPublicKeyInfo;
import org.bouncycastle.cert.X509v3CertificateBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;

/** Peers of the wrapper checks: Bouncy Castle keys and certificates, the openssl command with the GOST engine. */
final class Keys {
    static final BouncyCastleProvider BC = new BouncyCastleProvider();

    private Keys() {}

    static KeyPair bcKeyPair() throws Exception {
        KeyPairGenerator g = KeyPairGenerator.getInstance("ECGOST3410-2012", BC);
        g.initialize(new ECGenParameterSpec("Tc26-Gost-3410-12-256-paramSetA"));
        return g.generateKeyPair();
    }

    /** A self-signed certificate made by Bouncy Castle with a key of its own. */
    static byte[] bcCertificate(String cn) throws Exception {
        KeyPair kp = bcKeyPair();
        X500Name name = new X500Name("CN=" + cn);
        long now = System.currentTimeMillis();
        var b = new X509v3CertificateBuilder(name, BigInteger.valueOf(now), new Date(now - 60_000),
                new Date(now + 86_400_000L), name, SubjectPublicKeyInfo.getInstance(kp.getPublic().getEncoded()));
        return b.build(new JcaContentSignerBuilder("GOST3411WITHECGOST3410-2012-256").setProvider(BC)
                .build(kp.getPrivate())).getEncoded();
    }

    /** Runs openssl with the arguments; its exit code and output (both streams). */
    static Object[] openssl(String... args) throws Exception {
        List<String> cmd = new ArrayList<>(List.of("openssl"));
        cmd.addAll(Arrays.asList(args));
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        return new Object[] {p.waitFor(), out};
    }

    static boolean haveEngine() throws Exception {
        return (int) openssl("engine", "gost", "-c")[0] == 0;
    }

    /** Parses a DER SubjectPublicKeyInfo with the engine; null when it parses, else openssl's output. */
    static String engineParses(Path dir, byte[] spki) throws Exception {
        Path f = Files.createTempFile(dir, "spki", ".der");
        Files.write(f, spki);
        Object[] r = openssl("pkey", "-engine", "gost", "-pubin", "-inform", "DER", "-in", f.toString(), "-noout",
                "-text");
        return (int) r[0] == 0 ? null : (String) r[1];
    }

    /** openssl asn1parse of DER bytes. */
    static String asn1parse(Path dir, byte[] der) throws Exception {
        Path f = Files.createTempFile(dir, "der", ".der");
        Files.write(f, der);
        Object[] r = openssl("asn1parse", "-inform", "DER", "-in", f.toString());
        if ((int) r[0] != 0) throw new IllegalStateException("asn1parse: " + r[1]);
        return (String) r[1];
    }

    /** Whether the engine verifies sig over the raw hash with the key of spki. */
    static boolean engineVerifies(Path dir, byte[] spki, byte[] hash, byte[] sig) throws Exception {
        Path k = Files.createTempFile(dir, "pub", ".der");
        Path h = Files.createTempFile(dir, "hash", ".bin");
        Path s = Files.createTempFile(dir, "sig", ".bin");
        Files.write(k, spki);
        Files.write(h, hash);
        Files.write(s, sig);
        Object[] r = openssl("pkeyutl", "-engine", "gost", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                k.toString(), "-in", h.toString(), "-sigfile", s.toString());
        return (int) r[0] == 0 && ((String) r[1]).contains("Signature Verified Successfully");
    }

    /** A GOST R 34.10-2012 256-bit key pair made by the engine: {private PEM file, public DER}. */
    static Object[] engineKey(Path dir, String paramset) throws Exception {
        Path priv = Files.createTempFile(dir, "peer", ".pem");
        Path pub = Files.createTempFile(dir, "peer", ".der");
        Object[] r = openssl("genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt",
                "paramset:" + paramset, "-out", priv.toString());
        if ((int) r[0] != 0) throw new IllegalStateException("genpkey: " + r[1]);
        r = openssl("pkey", "-engine", "gost", "-in", priv.toString(), "-pubout", "-outform", "DER", "-out",
                pub.toString());
        if ((int) r[0] != 0) throw new IllegalStateException("pkey -pubout: " + r[1]);
        return new Object[] {priv, Files.readAllBytes(pub)};
    }

    /** The engine's VKO of its private key with the peer key of spki and the UKM. */
    static byte[] engineDerive(Path dir, Path priv, byte[] peerSpki, byte[] ukm) throws Exception {
        Path peer = Files.createTempFile(dir, "peerpub", ".der");
        Path peerPem = Files.createTempFile(dir, "peerpub", ".pem");
        Path out = Files.createTempFile(dir, "vko", ".bin");
        Files.write(peer, peerSpki);
        Object[] r = openssl("pkey", "-engine", "gost", "-pubin", "-inform", "DER", "-in", peer.toString(),
                "-out", peerPem.toString());
        if ((int) r[0] != 0) throw new IllegalStateException("pkey: " + r[1]);
        r = openssl("pkeyutl", "-engine", "gost", "-derive", "-inkey", priv.toString(), "-peerkey",
                peerPem.toString(), "-pkeyopt", "ukmhex:" + HexFormat.of().formatHex(ukm), "-out", out.toString());
        if ((int) r[0] != 0) throw new IllegalStateException("pkeyutl -derive: " + r[1]);
        return Files.readAllBytes(out);
    }
}
