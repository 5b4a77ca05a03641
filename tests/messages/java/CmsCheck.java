// Independent check of signed CMS messages in DER files with Bouncy Castle:
// every signer's signature (and its signed attributes) is verified with the
// public key of the given certificate.
//
//   java CmsCheck MESSAGE CERT [CONTENT]   CONTENT: the detached content
//
// Prints "OK SIGNERS=n CONTENT=hex" and exits 0, or prints the reason and
// exits 1.
import java.io.FileInputStream;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.Security;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;

import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.SignerInformation;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoVerifierBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;

public final class CmsCheck {
  private static String hex(byte[] b) {
    StringBuilder s = new StringBuilder();
    for (byte x : b) s.append(String.format("%02x", x & 0xff));
    return s.toString();
  }

  public static void main(String[] args) throws Exception {
    Security.addProvider(new BouncyCastleProvider());
    try {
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
