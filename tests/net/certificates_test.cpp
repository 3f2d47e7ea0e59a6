// The vault, the CA and the certificates it issues, checked with the real openssl command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <fstream>
#include <regex>

#include "tests/net/certificate_test_env.h"
#include "base/event_log.h"
#include "dispatch/subscriber_manager.h"

namespace {

constexpr const char* kOpenSSL = "/usr/bin/openssl";
constexpr const char* kTestPassword = "test vault password";

std::string CertificateText(const std::string& pemFile) {
  return RunProgram({kOpenSSL, "x509", "-in", pemFile, "-noout", "-text"});
}

time_t NotBeforeOf(const X509* x) {
  std::tm t{};
  ASN1_TIME_to_tm(X509_get0_notBefore(x), &t);
  return ::timegm(&t);
}

X509Ptr ReadPEM(const std::string& pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

time_t ExpectedNotBefore(time_t now) {
  std::tm t{};
  ::localtime_r(&now, &t);
  t.tm_mday -= 1;
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string SaltLengthsOf(const std::string& vaultFile, const std::string& password) {
  std::string bytes = ReadWholeFile(vaultFile);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  PKCS12Ptr vault(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  if (!vault) return "unparsed";
  std::string result;
  auto saltOf = [](const X509_ALGOR* algorithm) {
    const void* value = nullptr;
    int type = 0;
    X509_ALGOR_get0(nullptr, &type, &value, algorithm);
    const ASN1_STRING* params = static_cast<const ASN1_STRING*>(value);
    const unsigned char* q = ASN1_STRING_get0_data(params);
    PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &q, ASN1_STRING_length(params));
    std::string text = std::to_string(ASN1_STRING_length(pbe->salt)) + "/" + std::to_string(ASN1_INTEGER_get(pbe->iter));
    PBEPARAM_free(pbe);
    return text;
  };
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(vault.get());
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    int nid = OBJ_obj2nid(safe->type);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    if (nid == NID_pkcs7_encrypted) {
      result += "encrypted " + saltOf(safe->d.encrypted->enc_data->algorithm) + ";";
      bags = PKCS12_unpack_p7encdata(safe, password.c_str(), -1);
    } else {
      bags = PKCS12_unpack_p7data(safe);
    }
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        result += "key " + saltOf(algorithm) + ";";
      } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_certBag) {
        result += "cert;";
      }
    }
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  const ASN1_OCTET_STRING* macSalt = nullptr;
  const ASN1_INTEGER* macIterations = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, &macSalt, &macIterations, vault.get());
  result += "mac " + std::to_string(ASN1_STRING_length(macSalt)) + "/" + std::to_string(ASN1_INTEGER_get(macIterations));
  return result;
}

}  // namespace

TEST(Certificates, NamesAndFolders) {
  TCertificateEnv env(TRunKind::User);
  EXPECT_EQ(GetVaultDir(), "/usr/local/vlmr/");
  EXPECT_EQ(GetVaultFileName(), env.VaultFileName());
  DeleteConfigValue(kConfigVaultFileName);
  EXPECT_EQ(GetVaultFileName(), "/usr/local/vlmr/vault.db");
  EXPECT_EQ(GetCADir(), env.Home() + "/.zentrovar/vlmr/ca/");
  EXPECT_EQ(GetCACopyFileName(), env.Home() + "/.zentrovar/vlmr/ca/vlmr_ca.cer");
  EXPECT_FALSE(std::filesystem::exists(GetCADir()));  // the names create nothing
}

TEST(Certificates, CANameIsDrawnFromTheClockSeconds) {
  SetCertificateClock([] { return time_t{1700000000}; });
  std::string first = GetCAName();
  EXPECT_EQ(GetCAName(), first);
  EXPECT_TRUE(std::regex_match(first, std::regex("Velmora CA Root - [0-9A-Za-y]{8}"))) << first;
  SetCertificateClock([] { return time_t{1700000001}; });
  EXPECT_NE(GetCAName(), first);
  // Over many seconds every character stays in the ranges (never "z" nor punctuation).
  for (time_t t = 0; t < 300; ++t) {
    SetCertificateClock([t] { return t; });
    std::string name = GetCAName();
    ASSERT_TRUE(std::regex_match(name, std::regex("Velmora CA Root - [0-9A-Za-y]{8}"))) << name;
  }
  SetCertificateClock(nullptr);
}

// One vault made in a root run: the CA, its copy, the PKCS#12 protection, file modes.
TEST(Certificates, CreatedVaultAndCACertificate) {
  TCertificateEnv env(TRunKind::Root);
  SetConfigString(kConfigVaultPassword, kTestPassword);
  mode_t oldMask = ::umask(077);
  std::shared_ptr<TCertStorage> storage = OpenVault();
  ::umask(oldMask);
  ASSERT_EQ(storage->Count(), 1u);
  const TCertificate& ca = *storage->Certificate(0);
  ASSERT_TRUE(ca.HasPrivateKey());
  EXPECT_EQ(Mode(env.VaultFileName()), 0644);
  EXPECT_EQ(Mode(env.Scratch("vault dir")), 0755);
  EXPECT_EQ(ReadWholeFile(GetCACopyFileName()), ca.CertificatePEM());

  std::string text = CertificateText(GetCACopyFileName());
  EXPECT_TRUE(Contains(text, "Version: 3 (0x2)"));
  EXPECT_TRUE(Contains(text, "Serial Number: 0 (0x0)"));
  EXPECT_TRUE(Contains(text, "Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_TRUE(Contains(text, "Public-Key: (4096 bit)"));
  EXPECT_TRUE(std::regex_search(text, std::regex("Issuer: C = AR, O = Zentrovar SRL, CN = Velmora CA Root - [0-9A-Za-y]{8}\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex("Subject: C = AR, O = Zentrovar SRL, CN = Velmora CA Root - [0-9A-Za-y]{8}\n")));
  EXPECT_TRUE(Contains(text, "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:1"));
  EXPECT_TRUE(Contains(text, "X509v3 Key Usage: \n                Certificate Sign, CRL Sign\n"));
  EXPECT_FALSE(Contains(text, "Key Identifier"));
  EXPECT_EQ(X509_get_ext_count(ca.Certificate()), 2);
  // The serial is the single byte 0x00; the names are PrintableStrings.
  std::string asn1 = RunProgram({kOpenSSL, "asn1parse", "-in", GetCACopyFileName()});
  EXPECT_TRUE(Contains(asn1, "prim: INTEGER           :00\n"));
  EXPECT_TRUE(Contains(asn1, "PRINTABLESTRING   :AR"));
  EXPECT_TRUE(Contains(asn1, "PRINTABLESTRING   :Zentrovar SRL"));
  EXPECT_FALSE(Contains(asn1, "UTF8STRING"));

  time_t now = ::time(nullptr);
  EXPECT_EQ(NotBeforeOf(ca.Certificate()), ExpectedNotBefore(now));
  EXPECT_NEAR(static_cast<double>(ca.NotAfter()), static_cast<double>(now + 823 * 86400), 3700 + 10);

  // The vault: exactly the algorithms, salts and iteration counts, one certificate and one key.
  std::vector<std::string> passEnv = {std::string("VLMR_TEST_PASS=") + kTestPassword};
  // openssl writes the -info lines to standard error.
  TProcessResult infoRun = RunProcess({"/bin/sh", "-c",
                                       "exec \"$0\" pkcs12 -legacy -info -in \"$1\" -passin env:VLMR_TEST_PASS -noout 2>&1",
                                       kOpenSSL, env.VaultFileName()},
                                      true, &passEnv);
  EXPECT_TRUE(Contains(infoRun.Output, "MAC: sha1, Iteration 2048")) << infoRun.Output;
  EXPECT_TRUE(Contains(infoRun.Output, "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"));
  EXPECT_TRUE(Contains(infoRun.Output, "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"));
  EXPECT_EQ(SaltLengthsOf(env.VaultFileName(), kTestPassword), "encrypted 8/2048;cert;key 8/2048;mac 8/2048");
}

TEST(Certificates, ExistingVaultOpensUnchangedAndRestoresTheCopy) {
  TCertificateEnv env(TRunKind::Root);
  std::string ca = OpenVault()->Certificate(0)->CertificatePEM();
  std::string vault = ReadWholeFile(env.VaultFileName());
  std::filesystem::remove(GetCACopyFileName());
  {
    // A user run only reads: the default password opens the vault written with it.
    TEnvScope user("INSTALL_PKG_SESSION_ID", "", true);
    EXPECT_EQ(OpenVault()->Certificate(0)->CertificatePEM(), ca);
  }
  EXPECT_EQ(ReadWholeFile(env.VaultFileName()), vault);
  EXPECT_EQ(ReadWholeFile(GetCACopyFileName()), ca);
}

// A vault that cannot be read with the password is replaced; one that cannot be read at all
// (an I/O error) is left alone with the open error.
TEST(Certificates, DamagedVaultIsMadeAgain) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string& vault)> Damage;
  };
  const TCase cases[] = {
      {"zero length", [](const std::string& v) { WriteWholeFile(v, ""); }},
      {"truncated", [](const std::string& v) { WriteWholeFile(v, ReadWholeFile(v).substr(0, 300)); }},
      {"foreign bytes", [](const std::string& v) { WriteWholeFile(v, "not a vault at all"); }},
      {"other password", [](const std::string& v) { SetConfigString(kConfigVaultPassword, "another"); }},
      {"certificate without key", [](const std::string& v) {
         std::string pem = OpenVault()->Certificate(0)->CertificatePEM();
         X509Ptr x = ReadPEM(pem);
         SetConfigString(kConfigVaultPassword, kTestPassword);
         PKCS12Ptr p12(PKCS12_create(kTestPassword, nullptr, nullptr, x.get(), nullptr, 0, 0, 0, 0, 0));
         unsigned char* der = nullptr;
         int n = i2d_PKCS12(p12.get(), &der);
         WriteWholeFile(v, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
         OPENSSL_free(der);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TCertificateEnv env(TRunKind::Root);
    OpenVault();
    std::string before = ReadWholeFile(env.VaultFileName());
    c.Damage(env.VaultFileName());
    std::shared_ptr<TCertStorage> storage = OpenVault();
    ASSERT_EQ(storage->Count(), 1u);
    EXPECT_TRUE(storage->Certificate(0)->HasPrivateKey());
    EXPECT_NE(ReadWholeFile(env.VaultFileName()), before);
    EXPECT_EQ(ReadWholeFile(GetCACopyFileName()), storage->Certificate(0)->CertificatePEM());
    EXPECT_EQ(OpenVault()->Certificate(0)->CertificatePEM(), storage->Certificate(0)->CertificatePEM());
  }
}

TEST(Certificates, UnreadableVaultIsKept) {
  TCertificateEnv env(TRunKind::User);
  // A folder where the vault should be: reading fails, nothing is deleted.
  std::filesystem::create_directories(env.VaultFileName());
  WriteWholeFile(env.VaultFileName() + "/keep", "x");
  try {
    OpenVault();
    FAIL() << "no error";
  } catch (const ECertificateError& e) {
    EXPECT_STREQ(e.what(), "Could not open the certificate vault. Please verify if another process is using it.");
  }
  EXPECT_EQ(ReadWholeFile(env.VaultFileName() + "/keep"), "x");
}

TEST(Certificates, ExpiringCAIsRenewedOncePerCall) {
  TCertificateEnv env(TRunKind::Root);
  time_t now = ::time(nullptr);
  SetCertificateClock([now] { return now - 810 * 86400; });
  time_t oldEnd = OpenVault()->Certificate(0)->NotAfter();
  SetCertificateClock(nullptr);
  EXPECT_LT(oldEnd, now + 15 * 86400);
  std::shared_ptr<TCertStorage> renewed = OpenVault();
  EXPECT_GT(renewed->Certificate(0)->NotAfter(), now + 800 * 86400);
  EXPECT_EQ(ReadWholeFile(GetCACopyFileName()), renewed->Certificate(0)->CertificatePEM());
}

// In a root run a VaultFileName from the user's settings is used only when root alone can
// write where it points; otherwise the run stops and touches nothing.
TEST(Certificates, RootRunRefusesUnsafeVaultFileNames) {
  TCertificateEnv env(TRunKind::Root);
  std::string open = env.Scratch("open");
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0777);
  std::string other = env.Scratch("other");
  std::filesystem::create_directories(other);
  ASSERT_EQ(::chown(other.c_str(), 54321, 54321), 0);
  std::string target = env.Scratch("target.db");
  WriteWholeFile(target, "precious");
  std::filesystem::create_symlink(target, env.Scratch("link.db"));
  std::filesystem::create_directories(env.Scratch("a folder.db"));
  const std::string names[] = {"relative/vault.db",        open + "/vault.db",          other + "/vault.db",
                               env.Scratch("link.db"),     env.Scratch("a folder.db"),  env.Scratch("x/../vault.db"),
                               open + "/new/vault.db"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    SetConfigString(kConfigVaultFileName, name);
    try {
      OpenVault();
      FAIL() << "no error";
    } catch (const ECertificateError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid vault file name: " + name);
    }
  }
  EXPECT_EQ(ReadWholeFile(target), "precious");
  EXPECT_FALSE(std::filesystem::exists(GetCADir()));
  EXPECT_FALSE(std::filesystem::exists(open + "/new"));
}

TEST(Certificates, RootRunCreateVaultErrorsCarryTheAdminHint) {
  TCertificateEnv env(TRunKind::Root);
  // The CA folder's place is taken by a file: the copy cannot be written.
  std::filesystem::create_directories(env.Home() + "/.zentrovar/vlmr");
  WriteWholeFile(env.Home() + "/.zentrovar/vlmr/ca", "a file");
  try {
    CreateVault();
    FAIL() << "no error";
  } catch (const ECertificateError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not create the certificates vault. Try to run the certificates reconfiguration in admin mode. "
              "Error:\r\n" + env.Home() + "/.zentrovar/vlmr/ca: Not a directory");
  }
  EXPECT_FALSE(std::filesystem::exists(env.VaultFileName()));
}

TEST(Certificates, UserRunAsksForTheElevatedRunWhenTheVaultIsMissing) {
  TCertificateEnv env(TRunKind::User);
  std::string stub = env.Scratch("pkexec");
  std::string argsFile = env.Scratch("pkexec.args");
  WriteWholeFile(stub, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + argsFile + "'\nexit 126\n");
  ::chmod(stub.c_str(), 0755);
  SetPkexecPath(stub);
  try {
    OpenVault();
    FAIL() << "no error";
  } catch (const ECertificateError& e) {
    EXPECT_STREQ(e.what(), "Could not open the certificate vault. Please verify if another process is using it.");
  }
  SetPkexecPath("/usr/bin/pkexec");
  std::string args = ReadWholeFile(argsFile);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_TRUE(Contains(args, "\n" + self + "\n-c\n")) << args;
  EXPECT_EQ(args.rfind("env\n", 0), 0u) << args;
}

TEST(Certificates, LocalhostCertificate) {
  TCertificateEnv env(TRunKind::User);
  TCertStorage storage;
  storage.Add(CreateCACertificate());
  const std::string ca = WriteTempPEM(env, "ca.pem", storage.Certificate(0)->CertificatePEM());

  // A missing "san" file is made empty and adds nothing.
  TCertificatePtr plain = CreateLocalhostCertificate(*storage.Certificate(0));
  EXPECT_EQ(ReadWholeFile(GetSANFileName()), "");
  std::string local;
  for (const std::string& a : GetLocalIPv4Addresses()) local += ", IP Address:" + a;
  std::string plainText = CertificateText(WriteTempPEM(env, "plain.pem", plain->CertificatePEM()));
  EXPECT_TRUE(Contains(plainText, "DNS:localhost, IP Address:127.0.0.1" + local + "\n")) << plainText;

  WriteWholeFile(GetSANFileName(), "printer.example\r\n10.1.2.3\n1.2.3.256\n\nlast");
  TCertificatePtr localhost = CreateLocalhostCertificate(*storage.Certificate(0));
  std::string pem = WriteTempPEM(env, "localhost.pem", localhost->CertificatePEM());
  std::string text = CertificateText(pem);
  EXPECT_TRUE(Contains(text, "Version: 3 (0x2)"));
  EXPECT_TRUE(Contains(text, "Public-Key: (2048 bit)"));
  EXPECT_TRUE(Contains(text, "Subject: C = AR, O = Zentrovar SRL, CN = localhost\n"));
  EXPECT_TRUE(Contains(text, "Issuer: C = AR, O = Zentrovar SRL, CN = " + storage.Certificate(0)->CommonName() + "\n"));
  EXPECT_TRUE(Contains(text, "X509v3 Extended Key Usage: critical\n                TLS Web Server Authentication, TLS Web Client Authentication\n"));
  EXPECT_TRUE(Contains(text, "X509v3 Subject Alternative Name: \n                DNS:localhost, IP Address:127.0.0.1" + local +
                                 ", DNS:printer.example, IP Address:10.1.2.3, DNS:1.2.3.256, DNS:, DNS:last\n"))
      << text;
  EXPECT_FALSE(Contains(text, "critical\n                DNS"));
  EXPECT_FALSE(Contains(text, "Key Identifier"));
  EXPECT_EQ(X509_get_ext_count(localhost->Certificate()), 2);
  EXPECT_EQ(NotBeforeOf(localhost->Certificate()), NotBeforeOf(storage.Certificate(0)->Certificate()));
  EXPECT_NEAR(static_cast<double>(localhost->NotAfter()), static_cast<double>(::time(nullptr) + 823 * 86400), 3710);
  std::string verify = RunProgram({kOpenSSL, "verify", "-CAfile", ca, "-purpose", "sslserver", pem});
  EXPECT_TRUE(Contains(verify, ": OK")) << verify;

  // A fresh positive serial at every start.
  const ASN1_INTEGER* a = X509_get0_serialNumber(plain->Certificate());
  const ASN1_INTEGER* b = X509_get0_serialNumber(localhost->Certificate());
  EXPECT_NE(ASN1_INTEGER_cmp(a, b), 0);
  EXPECT_EQ(a->type, V_ASN1_INTEGER);
  EXPECT_EQ(b->type, V_ASN1_INTEGER);

  // The server storage holds the localhost certificate in the CA's place.
  TServerCredentials credentials = InstallLocalhostCertificate(storage);
  ASSERT_EQ(storage.Count(), 1u);
  EXPECT_EQ(storage.Certificate(0)->CommonName(), "localhost");
  EXPECT_EQ(credentials.CertificatePEM, storage.Certificate(0)->CertificatePEM());
  EXPECT_EQ(credentials.ChainPEM, ReadWholeFile(ca));
  EXPECT_EQ(credentials.PrivateKeyPEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  // An unreadable "san" file is a clear error.
  std::filesystem::remove(GetSANFileName());
  std::filesystem::create_directories(GetSANFileName());
  EXPECT_THROW(CreateLocalhostCertificate(*storage.Certificate(0)), ECertificateError);
  // The issuer must carry its key.
  TCertificate keyless(ReadPEM(ReadWholeFile(ca)), nullptr);
  EXPECT_THROW(CreateLocalhostCertificate(keyless), ECertificateError);
}

TEST(Certificates, SessionCertificateAndFilePasswords) {
  TCertificateEnv env(TRunKind::User);
  TCertStorage storage;
  storage.Add(CreateCACertificate());
  std::shared_ptr<TSessionCertificate> session = CreateSessionCertificate(storage);
  std::string pem = WriteTempPEM(env, "session.pem", session->CertificatePEM());
  std::string text = CertificateText(pem);
  EXPECT_TRUE(Contains(text, "Subject: C = AR, O = Zentrovar SRL, CN = Velmora\n"));
  EXPECT_TRUE(Contains(text, "Public-Key: (2048 bit)"));
  EXPECT_FALSE(Contains(text, "X509v3 extensions"));
  X509Ptr x = ReadPEM(session->CertificatePEM());
  EXPECT_NEAR(static_cast<double>(TCertificate(std::move(x), nullptr).NotAfter()),
              static_cast<double>(::time(nullptr) + 86400), 3710);
  // Serials: positive, at most 8 bytes of value, different for each certificate.
  std::string asn1 = RunProgram({kOpenSSL, "asn1parse", "-in", pem});
  EXPECT_TRUE(std::regex_search(asn1, std::regex("d=2  hl=2 l= +[0-9] prim: INTEGER +:[0-9A-F]{4,18}\n"))) << asn1;
  EXPECT_FALSE(Contains(asn1, "NEG INTEGER"));

  // "public_key": SubjectPublicKeyInfo DER framed as RSA PUBLIC KEY, 64-character lines.
  std::string key = session->PublicKeyPEM();
  EXPECT_EQ(key.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(key.substr(key.size() - 29), "\n-----END RSA PUBLIC KEY-----");
  std::string body = key.substr(31, key.size() - 31 - 29);
  std::vector<std::string> lines;
  for (std::string rest = body; !rest.empty();) {
    size_t at = rest.find('\n');
    lines.push_back(rest.substr(0, at));
    rest = at == std::string::npos ? "" : rest.substr(at + 1);
  }
  ASSERT_GT(lines.size(), 2u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u);
  EXPECT_LE(lines.back().size(), 64u);
  std::string spki = "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----\n";
  std::string fromCertificate = RunProgram({kOpenSSL, "x509", "-in", pem, "-noout", "-pubkey"});
  EXPECT_EQ(spki, fromCertificate);

  // File passwords: CMS enveloped data made by openssl, PKCS#1 v1.5 and OAEP key transport.
  WriteWholeFile(env.Scratch("plain.txt"), "pässwörd 1");
  auto encrypt = [&](std::vector<std::string> extra, const std::string& recipient) {
    std::vector<std::string> argv = {kOpenSSL, "cms", "-encrypt", "-in", env.Scratch("plain.txt"), "-outform", "DER",
                                     "-out", env.Scratch("message.der"), "-aes-256-cbc", "-recip", recipient};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunProgram(argv);
    std::string base64 = RunProgram({kOpenSSL, "base64", "-in", env.Scratch("message.der")});
    return base64;
  };
  EXPECT_EQ(session->DecryptEnvelopedBase64(encrypt({}, pem)), "pässwörd 1");
  EXPECT_EQ(session->DecryptEnvelopedBase64(encrypt({"-keyopt", "rsa_padding_mode:oaep"}, pem)), "pässwörd 1");

  // Through the dispatcher: the password, or the error reply to NO_ID and an empty password.
  auto connection = std::make_shared<TRecordingConnection>();
  auto logger = std::make_shared<TEventLog>(std::make_unique<TMemoryLogSink>());
  auto manager = TSubscriberManager::Create(std::make_shared<TAgentServices>(TAgentServices{.Logger = logger}), connection);
  std::string plain = "stale";
  manager->DecryptFilePassword(plain, encrypt({}, pem));
  EXPECT_EQ(plain, "");
  manager->SetSessionCertificate(session);
  manager->DecryptFilePassword(plain, encrypt({}, pem));
  EXPECT_EQ(plain, "pässwörd 1");
  std::shared_ptr<TSessionCertificate> other = CreateSessionCertificate(storage);
  std::string otherPem = WriteTempPEM(env, "other.pem", other->CertificatePEM());
  manager->DecryptFilePassword(plain, encrypt({}, otherPem));
  EXPECT_EQ(plain, "");
  manager->DecryptFilePassword(plain, "not base64!");
  manager->DecryptFilePassword(plain, "aGVsbG8=");
  std::vector<TJSON> frames = connection->TextFrames();
  ASSERT_EQ(frames.size(), 4u);
  const std::string prefix = "Decrypting File Password: Could not decrypt the message. \r\n";
  for (const TJSON& frame : frames) {
    EXPECT_EQ(frame["id"], "NO_ID");
    EXPECT_EQ(frame["type"], "error");
  }
  EXPECT_EQ(frames[0]["data"], prefix + "ECertificateError: No session certificate");
  EXPECT_EQ(frames[1]["data"].get<std::string>().rfind(prefix + "ECMSError: Could not decrypt the enveloped data: ", 0), 0u)
      << frames[1]["data"];
  EXPECT_EQ(frames[2]["data"], prefix + "ECMSError: The encrypted text is not valid base64");
  EXPECT_EQ(frames[3]["data"].get<std::string>().rfind(prefix + "ECMSError: The encrypted text is not a CMS message: ", 0), 0u)
      << frames[3]["data"];
  // An ended connection lets go of its dispatcher.
  connection->OnText = nullptr;
  connection->OnBinary = nullptr;
}

// A root run writes nothing in the user's home through a link; the user's own run follows it.
TEST(Certificates, CACopyNeverWrittenThroughALinkInARootRun) {
  TCertificateEnv env(TRunKind::Root);
  std::filesystem::create_directories(env.Scratch("elsewhere"));
  std::filesystem::create_symlink(env.Scratch("elsewhere"), env.Home() + "/.zentrovar/vlmr/ca");
  try {
    OpenVault();
    FAIL() << "no error";
  } catch (const ECertificateError& e) {
    EXPECT_TRUE(Contains(e.what(), "/.zentrovar/vlmr/ca: is a symbolic link, which is not followed here")) << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_empty(env.Scratch("elsewhere")));

  std::filesystem::remove(env.Home() + "/.zentrovar/vlmr/ca");
  OpenVault();
  std::filesystem::remove_all(env.Home() + "/.zentrovar/vlmr/ca");
  std::filesystem::create_symlink(env.Scratch("elsewhere"), env.Home() + "/.zentrovar/vlmr/ca");
  TEnvScope user("INSTALL_PKG_SESSION_ID", "", true);
  std::string ca = OpenVault()->Certificate(0)->CertificatePEM();
  EXPECT_EQ(ReadWholeFile(env.Scratch("elsewhere") + "/vlmr_ca.cer"), ca);
}

// A user's agent cannot replace a damaged vault itself: the elevated run does; when what it
// leaves cannot be read either, the error says so.
TEST(Certificates, UserRunWhenTheElevatedRunLeavesNoReadableVault) {
  TCertificateEnv env(TRunKind::User);
  std::filesystem::create_directories(env.Scratch("vault dir"));
  WriteWholeFile(env.VaultFileName(), "damaged");
  std::string stub = env.Scratch("pkexec");
  WriteWholeFile(stub, "#!/bin/sh\necho still-damaged > '" + env.VaultFileName() + "'\n");
  ::chmod(stub.c_str(), 0755);
  SetPkexecPath(stub);
  try {
    OpenVault();
    FAIL() << "no error";
  } catch (const ECertificateError& e) {
    EXPECT_STREQ(e.what(), "Could not create the certificate vault");
  }
  SetPkexecPath("/usr/bin/pkexec");
  EXPECT_EQ(ReadWholeFile(env.VaultFileName()), "still-damaged\n");
}

// Without the legacy provider a vault cannot be read, and it is not replaced for that. The
// providers load once per process, so the check runs in a fresh copy of this program.
TEST(Certificates, MissingProviderLeavesTheVaultAlone) {
  if (const char* vault = std::getenv("VLMR_PROVIDER_CHILD_VAULT")) {
    OpenConfigAt(std::string(std::getenv("VLMR_PROVIDER_CHILD_CONFIG")));
    try {
      OpenVault();
      std::exit(1);
    } catch (const ECertificateError& e) {
      std::exit(std::string(e.what()).find("provider") != std::string::npos ? 0 : 2);
    }
  }
  TCertificateEnv env(TRunKind::Root);
  OpenVault();
  std::string before = ReadWholeFile(env.VaultFileName());
  std::vector<std::string> childEnv;
  for (char** e = environ; *e; ++e) childEnv.emplace_back(*e);
  childEnv.push_back("OPENSSL_MODULES=" + env.Scratch("no modules"));
  childEnv.push_back("VLMR_PROVIDER_CHILD_VAULT=" + env.VaultFileName());
  childEnv.push_back("VLMR_PROVIDER_CHILD_CONFIG=" + env.Home() + "/.zentrovar/vlmr/");
  TProcessResult child = RunProcess({std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=Certificates.MissingProviderLeavesTheVaultAlone"},
                                    true, &childEnv);
  EXPECT_EQ(child.ExitCode, 0) << child.Output;
  EXPECT_EQ(ReadWholeFile(env.VaultFileName()), before);
  EXPECT_TRUE(std::filesystem::exists(GetCACopyFileName()));
}
