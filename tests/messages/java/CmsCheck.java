// Independent check of signed CMS messages in DER files with Bouncy Castle:
// every signer's signature (and its signed attributes) is verified with the
// public key of the given certificate.
//
//   java CmsCheck MESSAGE CERT [CONTENT]   CONTENT: the detached content
//
// Prints "OK SIGNERS=n CONTENT=hex" and exits 0, or prints the reason and
// exits 1.
//
// With -sign it makes an attached signed message of CONTENT instead, signed
// with KEY (PKCS#8, PEM, or DER in a file named *.der) and CERT, whose signer carries a chain of DEPTH
// counter-signatures by the same key, each over the one before:
//
//   java CmsCheck -sign OUT CERT KEY CONTENT DEPTH
import java.io.FileInputStream;
import java.io.FileReader;
import java.io.InputStream;
import java.security.PrivateKey;
import java.util.ArrayList;
import java.util.List;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.Security;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;

import org.bouncycastle.asn1.pkcs.PrivateKeyInfo;
import org.bouncycastle.cert.jcajce.JcaX509CertificateHolder;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.CMSSignedDataGenerator;
import org.bouncycastle.cms.SignerInfoGenerator;
import org.bouncycastle.cms.SignerInformation;
import org.bouncycastle.cms.SignerInformationStore;
import org.bouncycastle.cms.jcajce.JcaSignerInfoGeneratorBuilder;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoVerifierBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.openssl.PEMParser;
import org.bouncycastle.openssl.jcajce.JcaPEMKeyConverter;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;

public final class CmsCheck {
  private static String hex(byte[] b) {
    StringBuilder s = new StringBuilder();
    for (byte x : b) s.append(String.format("%02x", x & 0xff));
    return s.toString();
  }

  private static String signatureAlgorithm(X509Certificate cert) {
    String oid = cert.getPublicKey() instanceof java.security.interfaces.RSAPublicKey ? "rsa"
        : org.bouncycastle.asn1.x509.SubjectPublicKeyInfo.getInstance(cert.getPublicKey().getEncoded())
              .getAlgorithm().getAlgorithm().getId();
    switch (oid) {
      case "rsa": return "SHA256WITHRSA";
      case "1.2.643.2.2.19": return "GOST3411WITHECGOST3410";
      case "1.2.643.7.1.1.1.1": return "GOST3411-2012-256WITHECGOST3410-2012-256";
      case "1.2.643.7.1.1.1.2": return "GOST3411-2012-512WITHECGOST3410-2012-512";
      default: throw new IllegalArgumentException("key algorithm " + oid);
    }
  }

  private static SignerInfoGenerator signerInfoGenerator(X509Certificate cert, PrivateKey key) throws Exception {
    return new JcaSignerInfoGeneratorBuilder(new JcaDigestCalculatorProviderBuilder().setProvider("BC").build())
        .build(new JcaContentSignerBuilder(signatureAlgorithm(cert)).setProvider("BC").build(key), cert);
  }

  private static void sign(String[] args) throws Exception {
    X509Certificate cert;
    try (InputStream in = new FileInputStream(args[2])) {
      cert = (X509Certificate) CertificateFactory.getInstance("X.509", "BC").generateCertificate(in);
    }
    PrivateKey key;
    if (args[3].endsWith(".der")) {
      key = new JcaPEMKeyConverter().setProvider("BC").getPrivateKey(
          PrivateKeyInfo.getInstance(Files.readAllBytes(Paths.get(args[3]))));
    } else {
      try (PEMParser p = new PEMParser(new FileReader(args[3]))) {
        key = new JcaPEMKeyConverter().setProvider("BC").getPrivateKey((PrivateKeyInfo) p.readObject());
      }
    }
    byte[] content = Files.readAllBytes(Paths.get(args[4]));
    int depth = Integer.parseInt(args[5]);
    CMSSignedDataGenerator gen = new CMSSignedDataGenerator();
    gen.addSignerInfoGenerator(signerInfoGenerator(cert, key));
    gen.addCertificate(new JcaX509CertificateHolder(cert));
    CMSSignedData sd = gen.generate(new CMSProcessableByteArray(content), true);
    // The chain signer, counter 1, ..., counter DEPTH: each counter-signs the
    // signature of the one before, then each is attached to it from the end.
    List<SignerInformation> chain = new ArrayList<>();
    chain.add(sd.getSignerInfos().getSigners().iterator().next());
    for (int i = 0; i < depth; i++) {
      CMSSignedDataGenerator cg = new CMSSignedDataGenerator();
      cg.addSignerInfoGenerator(signerInfoGenerator(cert, key));
      chain.add(cg.generateCounterSigners(chain.get(i)).getSigners().iterator().next());
    }
    SignerInformation top = chain.get(depth);
    for (int i = depth - 1; i >= 0; i--)
      top = SignerInformation.addCounterSigners(chain.get(i), new SignerInformationStore(top));
    sd = CMSSignedData.replaceSigners(sd, new SignerInformationStore(top));
    Files.write(Paths.get(args[1]), sd.getEncoded("DER"));
    System.out.println("OK SIGNED DEPTH=" + depth);
  }

  public static void main(String[] args) throws Exception {
    Security.addProvider(new BouncyCastleProvider());
    try {
      if (args[0].equals("-sign")) {
        sign(args);
        return;
      }
      byte[] msg = Files.readAllBytes(Paths.get(args[0]));
      X509Certificate cert;
      try (InputStream in = new FileInputStream(args[1])) {
        cert = (X509Certificate) CertificateFactory.getInstance("X.509", "BC").generateCertificate(in);
      }
      CMSSignedData sd = args.length > 2
          ? new CMSSignedData(new CMSProcessableByteArray(Files.readAllBytes(Paths.get(args[2]))), msg)
          : new CMSSignedData(msg);
      int n = 0;
      for (SignerInformation si : sd.getSignerInfos().getSigners()) {
        if (!si.verify(new JcaSimpleSignerInfoVerifierBuilder().setProvider("BC").build(cert))) {
          System.out.println("signature does not verify");
          System.exit(1);
        }
        n++;
      }
      if (n == 0) {
        System.out.println("no signers");
        System.exit(1);
      }
      byte[] content = sd.getSignedContent() != null ? (byte[]) sd.getSignedContent().getContent() : new byte[0];
      System.out.println("OK SIGNERS=" + n + " CONTENT=" + hex(content));
    } catch (Exception e) {
      System.out.println(e);
      System.exit(1);
    }
  }
}
