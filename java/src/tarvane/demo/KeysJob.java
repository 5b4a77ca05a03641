package tarvane.demo;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HexFormat;
import tarvane.crypto.pkcs11.PKCS11Wrapper;
import tarvane.io.TokenFileInputStream;

/**
 * The key part of the main job: a PSE in the job's folder (made by the
 * job's PSE maker when absent) is copied to the SoftHSM2 token and read back;
 * a GOST R 34.10-2012 key generated in the PSE directory signs a message's
 * Streebog hash twice (the second time from the key cache) and signs a
 * self-signed certificate that Bouncy Castle builds, which is stored on the
 * SoftHSM2 token and read back; on the GOST test token two key pairs are
 * generated, one signs, both derive one shared key, and the key names are
 * listed. Bouncy Castle checks every signature.
 */
final class KeysJob {
    static final String[] PARTS = {"mk.db3", "masks.db3", "kek.opq", "rand.opq"};
    static final String GOST_TOKEN = "pkcs11:\\vtoken";
    static final String ALG = "GOSTR3410-2012-256";
    static final String PARAMS = "GOSTR3410-2012-256-A";

    private final PKCS11Wrapper w;

    KeysJob(String pin) {
        w = new PKCS11Wrapper(pin::toCharArray);
    }

    void run(Path dir, String softhsm) throws Exception {
        Path pse = dir.resolve("pse");
        makePse(pse);
        pseToToken(pse, softhsm);
        String pseDir = pse.toString();
        byte[] message = "A message signed through libvorna.".getBytes(StandardCharsets.UTF_8);
        byte[] hash = Gost.streebog256(message);

        byte[] spki = need(w.nativeGenerateKeyPair(pseDir, ALG, PARAMS), "generate a key in " + pseDir);
        System.out.println("generated a " + ALG + " key (" + PARAMS + ") in " + pseDir + ", public key "
                + spki.length + " bytes");
        byte[] sig1 = need(w.nativeSign(pseDir, Gost.forNative(hash)), "sign with the PSE key");
        byte[] sig2 = need(w.nativeSign(pseDir, Gost.forNative(hash)), "sign again with the cached PSE key");
        Main.check(Gost.verifies(spki, hash, sig1) && Gost.verifies(spki, hash, sig2),
                "Bouncy Castle verifies both signatures");
        System.out.println("signed the Streebog-256 hash " + hex(hash) + " twice (the second from the key cache);"
                + " Bouncy Castle verifies both");

        byte[] cert = Gost.selfSigned("libvorna demo", spki, h -> w.nativeSign(pseDir, h));
        Main.check(Gost.selfSignatureValid(cert), "Bouncy Castle verifies the certificate");
        String certPath = softhsm + "\\demo-cert";
        Main.check(w.nativeAddCertificate(certPath, cert, true), "store the certificate at " + certPath + error());
        byte[] back = need(w.nativeGetCertificate(certPath), "read the certificate back");
        Main.check(Arrays.equals(back, cert), "the certificate read back is the one stored");
        System.out.println("built a self-signed certificate with Bouncy Castle (" + cert.length
                + " bytes, signed through nativeSign), stored it at " + certPath + " and read it back");

        gostToken(hash);
    }

    /** Runs the job's PSE maker on the directory; it keeps a PSE it finds there. */
    static void makePse(Path pse) throws Exception {
        String maker = System.getProperty("vorna.pse.maker", "vorna_demo_pse");
        Process p = new ProcessBuilder(maker, pse.toString()).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        Main.check(p.waitFor() == 0, maker + ": " + out);
        System.out.print(out);
    }

    private void pseToToken(Path pse, String softhsm) {
        byte[][] parts = new byte[PARTS.length][];
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        TokenFileInputStream in = new TokenFileInputStream();
        for (int i = 0; i < PARTS.length; i++) {
            parts[i] = need(in.tokenFileRead(pse.resolve(PARTS[i]).toString()), "read " + PARTS[i]);
            all.writeBytes(parts[i]);
        }
        Main.check(w.nativeWritePSE(softhsm, parts[0], parts[1], parts[2], parts[3]),
                "write the PSE to " + softhsm + error());
        byte[] read = need(w.nativeReadPSE(softhsm), "read the PSE from " + softhsm);
        Main.check(read.length == all.size(), "nativeReadPSE returns the four parts");
        // The master-key shares, masks and key-encryption key come back as written; reading renews the
        // random state (a fresh state sealed under the PSE's key-encryption key).
        byte[] written = all.toByteArray();
        int fixed = parts[0].length + parts[1].length + parts[2].length;
        Main.check(Arrays.equals(Arrays.copyOf(read, fixed), Arrays.copyOf(written, fixed)),
                "the PSE read from the token equals its parts");
        System.out.println("wrote the PSE parts (" + parts[0].length + ", " + parts[1].length + ", "
                + parts[2].length + " and " + parts[3].length + " bytes) to " + softhsm
                + "; nativeReadPSE returns them equal"
                + (Arrays.equals(read, written) ? "" : ", the random state renewed by the read"));
        Arrays.fill(read, (byte) 0);
        for (byte[] p : parts) Arrays.fill(p, (byte) 0);
    }

    private void gostToken(byte[] hash) {
        String k1 = GOST_TOKEN + "\\k1";
        String k2 = GOST_TOKEN + "\\k2";
        byte[] spki1 = need(w.nativeGenerateKeyPair(k1, ALG, PARAMS), "generate " + k1);
        byte[] spki2 = need(w.nativeGenerateKeyPair(k2, ALG, PARAMS), "generate " + k2);
        System.out.println("generated two " + ALG + " key pairs on the GOST test token: " + k1 + ", " + k2);
        byte[] sig = need(w.nativeSign(k1, Gost.forNative(hash)), "sign with " + k1);
        Main.check(Gost.verifies(spki1, hash, sig), "Bouncy Castle verifies the token signature");
        System.out.println("signed the hash with " + k1 + "; Bouncy Castle verifies it");
        byte[] ukm = HexFormat.of().parseHex("0102030405060708");
        byte[] d12 = need(w.nativeDerive(k1, spki2, ukm), "derive with " + k1);
        byte[] d21 = need(w.nativeDerive(k2, spki1, ukm), "derive with " + k2);
        Main.check(Arrays.equals(d12, d21), "both keys derive one shared key");
        System.out.println("k1 with k2's public key and k2 with k1's derive one " + d12.length + "-byte key");
        String[] names = need(w.nativePrivateKeyAliases(GOST_TOKEN), "list the token's keys");
        Arrays.sort(names);
        Main.check(Arrays.asList(names).containsAll(Arrays.asList("k1", "k2")), "the keys k1 and k2 are listed");
        System.out.println("private keys on " + GOST_TOKEN + ": " + String.join(", ", names));
    }

    private <T> T need(T value, String what) {
        Main.check(value != null, what + error());
        return value;
    }

    private String error() {
        return " (PKCS#11 code 0x" + Integer.toHexString(w.getLastError()) + ")";
    }

    static String hex(byte[] b) {
        return HexFormat.of().formatHex(b);
    }
}
