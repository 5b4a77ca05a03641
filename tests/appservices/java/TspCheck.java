// Independent time-stamp peer with Bouncy Castle.
//
//   java TspCheck verify REQUEST RESPONSE TSA_CERT
//       TimeStampResponse.validate(request) and TimeStampToken.validate with
//       the certificate's public key; prints "OK SERIAL=hex" and exits 0.
//   java TspCheck respond REQUEST RESPONSE_OUT CERT_OUT
//       a GOST R 34.10-2012 256-bit key of its own and a self-signed
//       certificate with a critical extendedKeyUsage timeStamping (written to
//       CERT_OUT as DER); TimeStampResponseGenerator answers the request with
//       policy 1.2.3.4.1, accuracy 1 s 500 ms 100 us and ESS v2; prints "OK".
import java.io.FileInputStream;
import java.io.InputStream;
import java.math.BigInteger;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.SecureRandom;
import java.security.Security;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.Date;

import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.ExtendedKeyUsage;
import org.bouncycastle.asn1.x509.Extension;
import org.bouncycastle.asn1.x509.KeyPurposeId;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cert.jcajce.JcaX509CertificateConverter;
import org.bouncycastle.cert.jcajce.JcaX509v3CertificateBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.jce.spec.ECNamedCurveGenParameterSpec;
import org.bouncycastle.operator.DigestCalculator;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoGeneratorBuilder;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoVerifierBuilder;
import org.bouncycastle.asn1.rosstandart.RosstandartObjectIdentifiers;
import org.bouncycastle.tsp.TSPAlgorithms;
import org.bouncycastle.tsp.TimeStampRequest;
import org.bouncycastle.tsp.TimeStampResponse;
import org.bouncycastle.tsp.TimeStampResponseGenerator;
import org.bouncycastle.tsp.TimeStampToken;
import org.bouncycastle.tsp.TimeStampTokenGenerator;

import java.util.HashSet;
import java.util.Set;

public final class TspCheck {
  public static void main(String[] args) throws Exception {
    Security.addProvider(new BouncyCastleProvider());
    try {
      TimeStampRequest req = new TimeStampRequest(Files.readAllBytes(Paths.get(args[1])));
      if (args[0].equals("verify")) {
        TimeStampResponse resp = new TimeStampResponse(Files.readAllBytes(Paths.get(args[2])));
        resp.validate(req);
        X509Certificate cert;
        try (InputStream in = new FileInputStream(args[3])) {
          cert = (X509Certificate) CertificateFactory.getInstance("X.509", "BC").generateCertificate(in);
        }
        TimeStampToken tok = resp.getTimeStampToken();
        tok.validate(new JcaSimpleSignerInfoVerifierBuilder().setProvider("BC").build(cert));
        System.out.println("OK SERIAL=" + tok.getTimeStampInfo().getSerialNumber().toString(16));
        return;
      }
      KeyPairGenerator kpg = KeyPairGenerator.getInstance("ECGOST3410-2012", "BC");
      kpg.initialize(new ECNamedCurveGenParameterSpec("Tc26-Gost-3410-12-256-paramSetA"), new SecureRandom());
      KeyPair kp = kpg.generateKeyPair();
      X500Name name = new X500Name("C=RU,O=Vorna TSA Test,CN=bc tsa");
      Date now = new Date();
      JcaX509v3CertificateBuilder b = new JcaX509v3CertificateBuilder(name, BigInteger.valueOf(now.getTime()),
          new Date(now.getTime() - 86400000L), new Date(now.getTime() + 86400000L * 365), name, kp.getPublic());
      b.addExtension(Extension.extendedKeyUsage, true, new ExtendedKeyUsage(KeyPurposeId.id_kp_timeStamping));
      X509CertificateHolder holder =
          b.build(new JcaContentSignerBuilder("GOST3411-2012-256WITHECGOST3410-2012-256").setProvider("BC").build(kp.getPrivate()));
      X509Certificate cert = new JcaX509CertificateConverter().setProvider("BC").getCertificate(holder);
      DigestCalculator dc = new JcaDigestCalculatorProviderBuilder().setProvider("BC").build()
          .get(new org.bouncycastle.asn1.x509.AlgorithmIdentifier(RosstandartObjectIdentifiers.id_tc26_gost_3411_12_256));
      TimeStampTokenGenerator tg = new TimeStampTokenGenerator(
          new JcaSimpleSignerInfoGeneratorBuilder().setProvider("BC")
              .build("GOST3411-2012-256WITHECGOST3410-2012-256", kp.getPrivate(), cert),
          dc, new ASN1ObjectIdentifier("1.2.3.4.1"));
      tg.setAccuracySeconds(1);
      tg.setAccuracyMillis(500);
      tg.setAccuracyMicros(100);
      tg.addCertificates(new org.bouncycastle.cert.jcajce.JcaCertStore(java.util.Collections.singletonList(cert)));
      Set<ASN1ObjectIdentifier> algs = new HashSet<>(TSPAlgorithms.ALLOWED);
      algs.add(RosstandartObjectIdentifiers.id_tc26_gost_3411_12_256);
      TimeStampResponseGenerator rg = new TimeStampResponseGenerator(tg, algs);
      TimeStampResponse resp = rg.generate(req, BigInteger.valueOf(now.getTime()), now);
      Files.write(Paths.get(args[2]), resp.getEncoded());
      Files.write(Paths.get(args[3]), cert.getEncoded());
      System.out.println("OK");
    } catch (Exception e) {
      System.out.println(e);
      System.exit(1);
    }
  }
}
