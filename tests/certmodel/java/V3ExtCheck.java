// Independent reading of a certificate's extensions: the JDK's
// getSubjectAlternativeNames and key identifiers, and Bouncy Castle's
// GeneralNames and its check of the self-signature.
//
//   java V3ExtCheck FILE.der
//
// Prints "jdk <type>:<value>" per SAN entry, "bc san <count>", "bc ski <hex>",
// "bc aki <hex>", the key usage bits ("jdk ku", "bc ku <pad>:<hex>"), basic
// constraints ("jdk bc <pathlen>", "bc bc <ca>:<pathlen>"), extended key
// usages ("jdk eku", "bc eku <count>"), "bc policy <oid> <qualifiers>" and
// "bc selfsigned <true|false>"; exits 1 on any failure.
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
    // Key usage, basic constraints and extended key usage, where present.
    boolean[] ku = c.getKeyUsage();
    if (ku != null) {
      StringBuilder k = new StringBuilder();
      for (boolean b : ku) k.append(b ? '1' : '0');
      System.out.println("jdk ku " + k);
    }
    System.out.println("jdk bc " + c.getBasicConstraints());
    List<String> eku = c.getExtendedKeyUsage();
    if (eku != null) System.out.println("jdk eku " + String.join(",", eku));
    org.bouncycastle.asn1.x509.KeyUsage bku = org.bouncycastle.asn1.x509.KeyUsage.fromExtensions(h.getExtensions());
    if (bku != null) System.out.println("bc ku " + bku.getPadBits() + ":" + hex(bku.getBytes()));
    org.bouncycastle.asn1.x509.BasicConstraints bbc =
        org.bouncycastle.asn1.x509.BasicConstraints.fromExtensions(h.getExtensions());
    if (bbc != null) System.out.println("bc bc " + bbc.isCA() + ":" + bbc.getPathLenConstraint());
    org.bouncycastle.asn1.x509.ExtendedKeyUsage beku =
        org.bouncycastle.asn1.x509.ExtendedKeyUsage.fromExtensions(h.getExtensions());
    if (beku != null) System.out.println("bc eku " + beku.getUsages().length);
    org.bouncycastle.asn1.x509.CertificatePolicies bcp =
        org.bouncycastle.asn1.x509.CertificatePolicies.fromExtensions(h.getExtensions());
    if (bcp != null)
      for (org.bouncycastle.asn1.x509.PolicyInformation pi : bcp.getPolicyInformation())
        System.out.println("bc policy " + pi.getPolicyIdentifier().getId() + " "
            + (pi.getPolicyQualifiers() == null ? 0 : pi.getPolicyQualifiers().size()));
    System.out.println("bc selfsigned "
        + h.isSignatureValid(new JcaContentVerifierProviderBuilder().setProvider("BC").build(h)));
  }
}
