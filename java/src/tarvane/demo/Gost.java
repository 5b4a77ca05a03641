package tarvane.demo;

import java.io.ByteArrayOutputStream;
import java.io.OutputStream;
import java.math.BigInteger;
import java.util.Arrays;
import java.util.Date;
import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.rosstandart.RosstandartObjectIdentifiers;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.AlgorithmIdentifier;
import org.bouncycastle.asn1.x509.SubjectPublicKeyInfo;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cert.X509v3CertificateBuilder;
import org.bouncycastle.crypto.Digest;
import org.bouncycastle.crypto.digests.GOST3411_2012_256Digest;
import org.bouncycastle.crypto.digests.GOST3411_2012_512Digest;
import org.bouncycastle.crypto.params.ECPublicKeyParameters;
import org.bouncycastle.crypto.signers.ECGOST3410_2012Signer;
import org.bouncycastle.crypto.util.PublicKeyFactory;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.operator.ContentSigner;
import org.bouncycastle.operator.jcajce.JcaContentVerifierProviderBuilder;

/**
 * GOST R 34.10-2012 helpers on Bouncy Castle, the independent peer of the
 * job, its benchmark and the tests: Streebog hashes, signature checks on a
 * DER SubjectPublicKeyInfo, and a self-signed certificate whose signature
 * comes from a signing function (the library's nativeSign).
 *
 * <p>Signatures are s then r, each big-endian, half the signature each. A hash
 * here is the Streebog digest as Bouncy Castle, the GOST engine and the
 * library write it; Bouncy Castle and the engine read it as a little-endian
 * number. The library's signing natives read the hash they are given as a
 * big-endian number, on a token as in a PSE directory, so a caller hands them
 * the digest reversed ({@link #forNative}).
 */
public final class Gost {
    private Gost() {}

    /** Signs a hash; null when it fails. */
    @FunctionalInterface
    public interface HashSigner {
        byte[] sign(byte[] hash);
    }

    /** The byte string that nativeSign reads as the same number as Bouncy Castle reads hash. */
    public static byte[] forNative(byte[] hash) {
        byte[] r = new byte[hash.length];
        for (int i = 0; i < hash.length; i++) r[i] = hash[hash.length - 1 - i];
        return r;
    }

    public static byte[] streebog256(byte[] data) {
        return digest(new GOST3411_2012_256Digest(), data);
    }

    public static byte[] streebog512(byte[] data) {
        return digest(new GOST3411_2012_512Digest(), data);
    }

    private static byte[] digest(Digest d, byte[] data) {
        d.update(data, 0, data.length);
        byte[] out = new byte[d.getDigestSize()];
        d.doFinal(out, 0);
        return out;
    }

    /** Whether sig (s || r) is a GOST R 34.10-2012 signature of hash by the key of spki. */
    public static boolean verifies(byte[] spki, byte[] hash, byte[] sig) {
        try {
            ECPublicKeyParameters key = (ECPublicKeyParameters) PublicKeyFactory.createKey(spki);
            if (sig == null || sig.length % 2 != 0) return false;
            int half = sig.length / 2;
            BigInteger s = new BigInteger(1, Arrays.copyOfRange(sig, 0, half));
            BigInteger r = new BigInteger(1, Arrays.copyOfRange(sig, half, sig.length));
            ECGOST3410_2012Signer v = new ECGOST3410_2012Signer();
            v.init(false, key);
            return v.verifySignature(hash, r, s);
        } catch (Exception e) {
            return false;
        }
    }

    /** The key size in bits of a GOST R 34.10-2012 SubjectPublicKeyInfo (256 or 512). */
    public static int keyBits(byte[] spki) {
        ASN1ObjectIdentifier alg = SubjectPublicKeyInfo.getInstance(spki).getAlgorithm().getAlgorithm();
        return alg.equals(RosstandartObjectIdentifiers.id_tc26_gost_3410_12_512) ? 512 : 256;
    }

    /**
     * A self-signed certificate for the key of spki, built by Bouncy Castle and
     * signed by signer over the Streebog hash of its to-be-signed part (handed
     * over in the order the signing natives read, {@link #forNative}).
     */
    public static byte[] selfSigned(String cn, byte[] spki, HashSigner signer) throws Exception {
        boolean big = keyBits(spki) == 512;
        AlgorithmIdentifier alg = new AlgorithmIdentifier(big
                ? RosstandartObjectIdentifiers.id_tc26_signwithdigest_gost_3410_12_512
                : RosstandartObjectIdentifiers.id_tc26_signwithdigest_gost_3410_12_256);
        X500Name name = new X500Name("CN=" + cn);
        long now = System.currentTimeMillis();
        X509v3CertificateBuilder b = new X509v3CertificateBuilder(name, BigInteger.valueOf(now), new Date(now - 60_000),
                new Date(now + 365L * 24 * 3600 * 1000), name, SubjectPublicKeyInfo.getInstance(spki));
        ContentSigner cs = new ContentSigner() {
            final ByteArrayOutputStream tbs = new ByteArrayOutputStream();

            @Override
            public AlgorithmIdentifier getAlgorithmIdentifier() {
                return alg;
            }

            @Override
            public OutputStream getOutputStream() {
                return tbs;
            }

            @Override
            public byte[] getSignature() {
                byte[] data = tbs.toByteArray();
                byte[] sig = signer.sign(forNative(big ? streebog512(data) : streebog256(data)));
                if (sig == null) throw new IllegalStateException("the signing function failed");
                return sig;
            }
        };
        return b.build(cs).getEncoded();
    }

    /** Whether Bouncy Castle finds a certificate's signature valid under its own key. */
    public static boolean selfSignatureValid(byte[] der) {
        try {
            X509CertificateHolder h = new X509CertificateHolder(der);
            return h.isSignatureValid(new JcaContentVerifierProviderBuilder().setProvider(new BouncyCastleProvider())
                    .build(h.getSubjectPublicKeyInfo()));
        } catch (Exception e) {
            return false;
        }
    }
}
