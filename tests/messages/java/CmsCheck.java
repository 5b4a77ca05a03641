// Independent check of signed CMS messages in DER files with Bouncy Castle:
// every signer's signature (and its signed attributes) is verified with the
// public key of the given certificate.
//
//   java CmsCheck MESSAGE CERT [CONTENT]   CONTENT: the detached content
//
// Prints "OK SIGNERS=n CONTENT=hex" and exits 0, or prints the reason and
// exits 1. An enveloped message is opened for its key-transport recipient
// of the certificate with the private key (PEM, or PKCS#8 DER):
//
//   java CmsCheck -decrypt MESSAGE CERT KEY   prints "OK CONTENT=hex"
import java.io.FileInputStream;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.Security;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;

import java.io.FileReader;
import java.security.PrivateKey;

import org.bouncycastle.asn1.pkcs.PrivateKeyInfo;
import org.bouncycastle.cms.CMSEnvelopedData;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.RecipientInformation;
import org.bouncycastle.cms.jcajce.JceKeyTransEnvelopedRecipient;
import org.bouncycastle.cms.jcajce.JceKeyTransRecipientId;
import org.bouncycastle.openssl.PEMParser;
import org.bouncycastle.openssl.jcajce.JcaPEMKeyConverter;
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

  private static X509Certificate readCert(String path) throws Exception {
    try (InputStream in = new FileInputStream(path)) {
      return (X509Certificate) CertificateFactory.getInstance("X.509", "BC").generateCertificate(in);
    }
  }

  private static void decrypt(String[] args) throws Exception {
    CMSEnvelopedData ed = new CMSEnvelopedData(Files.readAllBytes(Paths.get(args[1])));
    X509Certificate cert = readCert(args[2]);
    byte[] keyFile = Files.readAllBytes(Paths.get(args[3]));
    PrivateKeyInfo info;
    if (keyFile.length > 0 && keyFile[0] == '-') {
      try (PEMParser p = new PEMParser(new FileReader(args[3]))) {
        info = (PrivateKeyInfo) p.readObject();
      }
    } else {
      info = PrivateKeyInfo.getInstance(keyFile);
    }
    PrivateKey key = new JcaPEMKeyConverter().setProvider("BC").getPrivateKey(info);
    RecipientInformation ri = ed.getRecipientInfos().get(new JceKeyTransRecipientId(cert));
    if (ri == null) {
      System.out.println("no recipient for the certificate");
      System.exit(1);
    }
    byte[] content = ri.getContent(new JceKeyTransEnvelopedRecipient(key).setProvider("BC"));
    System.out.println("OK CONTENT=" + hex(content));
  }

  public static void main(String[] args) throws Exception {
    Security.addProvider(new BouncyCastleProvider());
    try {
      if (args[0].equals("-decrypt")) {
        decrypt(args);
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
