// Container-store files written by Bouncy Castle's PKCS#12 builder with GOST
// R 34.10-2012 256-bit keys (TC 26 paramSetA) and self-signed certificates.
//   bc/store.pfx: plain SafeContents holding
//     certificate "Ключ" and key bag "Ключ" with the same localKeyId,
//     key bag "B" without certificate,
//     certificate "E" and a shrouded key bag "E" (PBE-SHA1-3DES, "secret")
//     with the same localKeyId;
//   bc_ids/store.pfx: certificate "A" and key bag "A" whose localKeyIds
//     differ.
// Both carry a SHA-1 MAC under "secret". Beside them the certificates'
// DER and the keys' PKCS#8 as Bouncy Castle encodes them.
//   java -cp /usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar GenTvksBc.java
import java.io.FileOutputStream;
import java.math.BigInteger;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.Security;
import java.security.cert.X509Certificate;
import java.util.Date;
import org.bouncycastle.asn1.DERBMPString;
import org.bouncycastle.asn1.DEROctetString;
import org.bouncycastle.asn1.pkcs.PKCSObjectIdentifiers;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.cert.jcajce.JcaX509CertificateConverter;
import org.bouncycastle.cert.jcajce.JcaX509v3CertificateBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.jce.spec.ECNamedCurveGenParameterSpec;
import org.bouncycastle.operator.OutputEncryptor;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.pkcs.PKCS12PfxPduBuilder;
import org.bouncycastle.pkcs.PKCS12SafeBag;
import org.bouncycastle.pkcs.PKCS12SafeBagBuilder;
import org.bouncycastle.pkcs.jcajce.JcaPKCS12SafeBagBuilder;
import org.bouncycastle.pkcs.jcajce.JcePKCS12MacCalculatorBuilder;
import org.bouncycastle.pkcs.jcajce.JcePKCSPBEOutputEncryptorBuilder;

public class GenTvksBc {
  static KeyPair pair() throws Exception {
    KeyPairGenerator g = KeyPairGenerator.getInstance("ECGOST3410-2012", "BC");
    g.initialize(new ECNamedCurveGenParameterSpec("Tc26-Gost-3410-12-256-paramSetA"));
    return g.generateKeyPair();
  }

  static X509Certificate cert(KeyPair kp, String cn, long serial) throws Exception {
    X500Name name = new X500Name("CN=" + cn);
    Date now = new Date();
    Date end = new Date(now.getTime() + 3650L * 86400000L);
    return new JcaX509CertificateConverter().setProvider("BC").getCertificate(
        new JcaX509v3CertificateBuilder(name, BigInteger.valueOf(serial), now, end, name, kp.getPublic())
            .build(new JcaContentSignerBuilder("GOST3411-2012-256WITHECGOST3410-2012-256").setProvider("BC")
                .build(kp.getPrivate())));
  }

  static PKCS12SafeBag named(PKCS12SafeBagBuilder b, String name, byte[] id) {
    b.addBagAttribute(PKCSObjectIdentifiers.pkcs_9_at_friendlyName, new DERBMPString(name));
    if (id != null) b.addBagAttribute(PKCSObjectIdentifiers.pkcs_9_at_localKeyId, new DEROctetString(id));
    return b.build();
  }

  static void write(String path, byte[] b) throws Exception {
    try (FileOutputStream f = new FileOutputStream(path)) {
      f.write(b);
    }
  }

  public static void main(String[] a) throws Exception {
    Security.addProvider(new BouncyCastleProvider());
    char[] pw = "secret".toCharArray();
    OutputEncryptor enc = new JcePKCSPBEOutputEncryptorBuilder(PKCSObjectIdentifiers.pbeWithSHAAnd3_KeyTripleDES_CBC)
        .setProvider("BC").build(pw);
    KeyPair k1 = pair(), k2 = pair(), k3 = pair(), k4 = pair();
    X509Certificate c1 = cert(k1, "tvks Cyrillic", 1), c3 = cert(k3, "tvks E", 3), c4 = cert(k4, "tvks A", 4);
    String cyr = "\u041a\u043b\u044e\u0447";  // Ключ
    PKCS12PfxPduBuilder pb = new PKCS12PfxPduBuilder();
    pb.addData(named(new JcaPKCS12SafeBagBuilder(c1), cyr, new byte[] {1, 1, 1, 1}));
    pb.addData(named(new JcaPKCS12SafeBagBuilder(k1.getPrivate()), cyr, new byte[] {1, 1, 1, 1}));
    pb.addData(named(new JcaPKCS12SafeBagBuilder(k2.getPrivate()), "B", new byte[] {2, 2, 2, 2}));
    pb.addData(named(new JcaPKCS12SafeBagBuilder(c3), "E", new byte[] {3, 3, 3, 3}));
    pb.addData(named(new JcaPKCS12SafeBagBuilder(k3.getPrivate(), enc), "E", new byte[] {3, 3, 3, 3}));
    write("bc/store.pfx", pb.build(new JcePKCS12MacCalculatorBuilder(), pw).getEncoded("DER"));
    PKCS12PfxPduBuilder ids = new PKCS12PfxPduBuilder();
    ids.addData(named(new JcaPKCS12SafeBagBuilder(c4), "A", new byte[] {4, 4, 4, 4}));
    ids.addData(named(new JcaPKCS12SafeBagBuilder(k4.getPrivate()), "A", new byte[] {5, 5, 5, 5}));
    write("bc_ids/store.pfx", ids.build(new JcePKCS12MacCalculatorBuilder(), pw).getEncoded("DER"));
    write("bc_cyr_cert.der", c1.getEncoded());
    write("bc_cyr_key.der", k1.getPrivate().getEncoded());
    write("bc_b_key.der", k2.getPrivate().getEncoded());
    write("bc_e_cert.der", c3.getEncoded());
  }
}
