// A PKCS#12 key store of Bouncy Castle holding a GOST R 34.10-2012 256-bit key
// (TC 26 paramSetA) with its self-signed certificate, alias "bc entry",
// password "secret".
//   java -cp /usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar GenP12Bc.java
import java.io.FileOutputStream;
import java.math.BigInteger;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.KeyStore;
import java.security.Security;
import java.security.cert.X509Certificate;
import java.util.Date;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.cert.jcajce.JcaX509CertificateConverter;
import org.bouncycastle.cert.jcajce.JcaX509v3CertificateBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.jce.spec.ECNamedCurveGenParameterSpec;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;

public class GenP12Bc {
  public static void main(String[] a) throws Exception {
    Security.addProvider(new BouncyCastleProvider());
    KeyPairGenerator g = KeyPairGenerator.getInstance("ECGOST3410-2012", "BC");
    g.initialize(new ECNamedCurveGenParameterSpec("Tc26-Gost-3410-12-256-paramSetA"));
    KeyPair kp = g.generateKeyPair();
    X500Name name = new X500Name("CN=p12 test Bouncy Castle");
    Date now = new Date();
    Date end = new Date(now.getTime() + 3650L * 86400000L);
    X509Certificate cert = new JcaX509CertificateConverter().setProvider("BC").getCertificate(
        new JcaX509v3CertificateBuilder(name, BigInteger.ONE, now, end, name, kp.getPublic())
            .build(new JcaContentSignerBuilder("GOST3411-2012-256WITHECGOST3410-2012-256").setProvider("BC")
                .build(kp.getPrivate())));
    KeyStore ks = KeyStore.getInstance("PKCS12", "BC");
    ks.load(null, null);
    ks.setKeyEntry("bc entry", kp.getPrivate(), "secret".toCharArray(), new X509Certificate[] {cert});
    try (FileOutputStream f = new FileOutputStream("bc_gost2012_256.p12")) {
      ks.store(f, "secret".toCharArray());
    }
  }
}
