// Independent reading of a certificate's extensions: the JDK's
// getSubjectAlternativeNames and key identifiers, and Bouncy Castle's
// GeneralNames and its check of the self-signature.
//
//   java V3ExtCheck FILE.der
//
// Prints "jdk <type>:<value>" per SAN entry, "bc san <count>", "bc ski <hex>",
// "bc aki <hex>" and "bc selfsigned <true|false>"; exits 1 on any failure.
import java.io.FileInputStream;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.Security;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.Collection;
import java.util.List;

import org.bouncycastle.asn1.x509.AuthorityKeyIdentifier;
import org.bouncycastle.asn1.x509.Extension;
import org.bouncycastle.asn1.x509.GeneralNames;
import org.bouncycastle.asn1.x509.SubjectKeyIdentifier;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.operator.jcajce.JcaContentVerifierProviderBuilder;

public final class V3ExtCheck {
  private static String hex(byte[] b) {
    StringBuilder s = new StringBuilder();
    for (byte x : b) s.append(String.format("%02x", x));
    return s.toString();
  }

  public static void main(String[] args) throws Exception {
    Security.addProvider(new BouncyCastleProvider());
    byte[] der = Files.readAllBytes(Paths.get(args[0]));
    X509Certificate c;
    try (InputStream in = new FileInputStream(args[0])) {
      c = (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
    }
    Collection<List<?>> sans = c.getSubjectAlternativeNames();
    if (sans != null)
      for (List<?> e : sans) System.out.println("jdk " + e.get(0) + ":" + e.get(1));
    X509CertificateHolder h = new X509CertificateHolder(der);
    GeneralNames g = GeneralNames.fromExtensions(h.getExtensions(), Extension.subjectAlternativeName);
    System.out.println("bc san " + (g == null ? 0 : g.getNames().length));
    SubjectKeyIdentifier ski = SubjectKeyIdentifier.fromExtensions(h.getExtensions());
    if (ski != null) System.out.println("bc ski " + hex(ski.getKeyIdentifier()));
    AuthorityKeyIdentifier aki = AuthorityKeyIdentifier.fromExtensions(h.getExtensions());
    if (aki != null) System.out.println("bc aki " + hex(aki.getKeyIdentifier()));
    System.out.println("bc selfsigned "
        + h.isSignatureValid(new JcaContentVerifierProviderBuilder().setProvider("BC").build(h)));
  }
}
