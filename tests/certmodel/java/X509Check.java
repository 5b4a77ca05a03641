// Independent checks of certificates, CRLs and PKCS#10 requests in DER files:
// the JDK's CertificateFactory parses certificates and CRLs (and checks RSA
// signatures against the issuer's key); Bouncy Castle checks GOST R
// 34.10-2012 signatures and requests.
//
//   java X509Check cert FILE [ISSUER]   parse; with ISSUER also verify
//   java X509Check crl FILE ISSUER      parse as X509CRL (each entry printed as
//                                       "entry SERIAL REASON") and verify
//   java X509Check req FILE             verify the request's self-signature
//
// Prints "OK" and exits 0, or prints the reason and exits 1.
import java.io.FileInputStream;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.PublicKey;
import java.security.Security;
import java.security.cert.CertificateFactory;
import java.security.cert.X509CRL;
import java.security.cert.X509CRLEntry;
import java.security.cert.X509Certificate;

import org.bouncycastle.cert.X509CRLHolder;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.operator.ContentVerifierProvider;
import org.bouncycastle.operator.jcajce.JcaContentVerifierProviderBuilder;
import org.bouncycastle.pkcs.PKCS10CertificationRequest;

public final class X509Check {
  private static X509Certificate jdkCert(String path) throws Exception {
    try (InputStream in = new FileInputStream(path)) {
      return (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
    }
  }

  private static boolean isRsa(String sigAlgOid) {
    return sigAlgOid.startsWith("1.2.840.113549.1.1.");
  }

  private static ContentVerifierProvider bcVerifier(String issuerPath) throws Exception {
    X509CertificateHolder issuer = new X509CertificateHolder(Files.readAllBytes(Paths.get(issuerPath)));
    return new JcaContentVerifierProviderBuilder().setProvider("BC").build(issuer);
  }

  private static void cert(String path, String issuerPath) throws Exception {
    X509Certificate c = jdkCert(path);
    c.getSubjectX500Principal();
    c.getSerialNumber();
    if (issuerPath == null) return;
    if (isRsa(c.getSigAlgOID())) {
      PublicKey key = jdkCert(issuerPath).getPublicKey();
      c.verify(key);
    }
    X509CertificateHolder h = new X509CertificateHolder(Files.readAllBytes(Paths.get(path)));
    if (!h.isSignatureValid(bcVerifier(issuerPath))) throw new Exception("signature not valid (Bouncy Castle)");
  }

  private static void crl(String path, String issuerPath) throws Exception {
    X509CRL crl;
    try (InputStream in = new FileInputStream(path)) {
      crl = (X509CRL) CertificateFactory.getInstance("X.509").generateCRL(in);
    }
    if (crl.getRevokedCertificates() != null) {
      for (X509CRLEntry e : crl.getRevokedCertificates()) {
        System.out.println("entry " + e.getSerialNumber().toString(16) + " "
            + (e.getRevocationReason() != null ? e.getRevocationReason().name() : "-"));
      }
    }
    if (isRsa(crl.getSigAlgOID())) crl.verify(jdkCert(issuerPath).getPublicKey());
    X509CRLHolder h = new X509CRLHolder(Files.readAllBytes(Paths.get(path)));
    if (!h.isSignatureValid(bcVerifier(issuerPath))) throw new Exception("signature not valid (Bouncy Castle)");
  }

  private static void req(String path) throws Exception {
    PKCS10CertificationRequest r = new PKCS10CertificationRequest(Files.readAllBytes(Paths.get(path)));
    ContentVerifierProvider v = new JcaContentVerifierProviderBuilder().setProvider("BC").build(r.getSubjectPublicKeyInfo());
    if (!r.isSignatureValid(v)) throw new Exception("signature not valid (Bouncy Castle)");
  }

  public static void main(String[] args) {
    Security.addProvider(new BouncyCastleProvider());
    try {
      switch (args.length > 0 ? args[0] : "") {
        case "cert": cert(args[1], args.length > 2 ? args[2] : null); break;
        case "crl": crl(args[1], args[2]); break;
        case "req": req(args[1]); break;
        default: throw new IllegalArgumentException("usage: cert FILE [ISSUER] | crl FILE ISSUER | req FILE");
      }
      System.out.println("OK");
    } catch (Exception e) {
      System.out.println("FAIL " + e);
      System.exit(1);
    }
  }
}
