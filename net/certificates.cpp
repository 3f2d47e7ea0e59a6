/*
 * Keeps a local CA in a PKCS#12 vault file and issues the certificates the agent serves with.
 * OpenVault reads the vault and returns it as storage whose entry 0 is the CA with its key. It
 * creates the vault when it is missing, recreates it when it cannot be read, renews it near
 * expiry, and refreshes a PEM copy of the CA under the user's home. From that CA,
 * InstallLocalhostCertificate and CreateSessionCertificate sign a localhost server certificate and
 * a one-day session certificate through BuildAndSign, which reads a clock and key generator that
 * tests can replace. Only a root or installer run writes the vault; otherwise an elevated agent
 * run with "-c" does it.
 */
#include "net/certificates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "base/config_store.h"
#include "base/folder.h"
#include "base/utilities.h"

namespace {

// Vaults written before the password became a setting use this one; it stays the default so
// that they remain readable. Read only through VaultPassword(), never logged or shown.
constexpr const char* kDefaultVaultPassword = "Qm8$zR2!vLp9#Wd4Hs7&Nk3@Yb6*Jx5^";

// GetCAName appends eight drawn characters to this prefix to form the CA's common name.
constexpr const char* kCANamePrefix = "Velmora CA Root - ";
constexpr const char* kSubjectCountry = "AR";
constexpr const char* kSubjectOrganization = "Zentrovar SRL";
constexpr const char* kLocalhostName = "localhost";
constexpr const char* kSessionName = "Velmora";
// Below the home folder; it holds the "ca" folder with the CA copy and the extra names file.
constexpr const char* kSettingsSubfolder = "/.zentrovar/vlmr/";

constexpr int kCAKeyBits = 4096;
constexpr int kIssuedKeyBits = 2048;
// Calendar days from now to the end of the CA and localhost certificates, stepped by
// LocalPlusDays.
constexpr int kValidityDays = 823;
constexpr int kSessionValidityDays = 1;
// OpenVault renews the CA once fewer than this many days remain: 15 * 86400 = 1296000 seconds are
// added to now and compared with NotAfter.
constexpr int kRenewalMarginDays = 15;
// Used for both the vault's encryption and its MAC; the salt length applies to the MAC.
constexpr int kVaultIterations = 2048;
constexpr int kVaultSaltLength = 8;
// Inclusive bounds of the uniform draw in SessionSerial; the upper one, 2^63-2, still fits
// int64_t.
constexpr int64_t kSessionSerialMin = 1557;
constexpr int64_t kSessionSerialMax = 9223372036854775806LL;

// CreateVault puts this before the text of any error it catches, so the shown message ends with
// the cause.
constexpr const char* kErrCreateVault =
    "Could not create the certificates vault. Try to run the certificates reconfiguration in admin mode. Error:\r\n";
constexpr const char* kErrCACopy = "Could not create the CA certificate copy.";
constexpr const char* kErrVaultWrite = "Could not create the certificates vault.";
constexpr const char* kErrOpenVault = "Could not open the certificate vault. Please verify if another process is using it.";
constexpr const char* kErrRecreateVault = "Could not create the certificate vault";
constexpr const char* kErrInvalidVaultName = "Invalid vault file name: ";

// Guards gClock and gKeyGenerator, which SetCertificateClock and SetRSAKeyGenerator replace; an
// empty function means the system clock or EVP_RSA_gen.
std::mutex gSeamLock;
std::function<time_t()> gClock;
std::function<EVP_PKEYPtr(int)> gKeyGenerator;

// Every time value used for certificates comes from here, so a test clock fixes validity dates,
// renewal and the CA name seed.
time_t Now() {
  std::lock_guard<std::mutex> lock(gSeamLock);
  return gClock ? gClock() : ::time(nullptr);
}

// The queued OpenSSL errors as one text (and the queue emptied).
std::string OpenSSLErrors() {
  // Each code adds its short reason string when OpenSSL has one, otherwise its full text; an empty
  // queue yields "unknown error".
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(code);
    text += reason ? reason : buf;
  }
  return text.empty() ? "unknown error" : text;
}

// The thrown text is the caller's message plus the drained OpenSSL queue, so stale errors must be
// cleared before the step being reported.
[[noreturn]] void FailOpenSSL(const std::string& what) {
  throw ECertificateError(what + ": " + OpenSSLErrors());
}

// The vault's certificate bag is encrypted with 40-bit RC2, which only the legacy provider
// has; loading it means loading the default provider explicitly as well.
void EnsureProviders() {
  // Kept loaded for the life of the process.
  static std::once_flag once;
  // call_once runs the loads only once, so after a failed load every later call throws again and
  // nothing is retried.
  static OSSL_PROVIDER* legacy = nullptr;
  static OSSL_PROVIDER* standard = nullptr;
  std::call_once(once, [] {
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    standard = OSSL_PROVIDER_load(nullptr, "default");
    // A failed load is reported by the check below, so its queued errors are dropped and not
    // blamed on a later OpenSSL call.
    ERR_clear_error();
  });
  if (!legacy || !standard) throw ECertificateError("The OpenSSL legacy and default providers could not be loaded");
}

// Read at each use, so a changed setting applies to the next vault read or write; unset gives the
// default.
std::string VaultPassword() { return GetConfigString(kConfigVaultPassword, kDefaultVaultPassword); }

// Returns the whole memory BIO content, or an empty string when it holds nothing.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// --------------------------------------------------------------- time fields

// 00:00 of the local date days from now (negative: earlier).
time_t LocalMidnight(time_t now, int days) {
  // mktime normalises the day overflow: days -1 on the 1st of a month gives the last day of the
  // month before.
  std::tm t{};
  ::localtime_r(&now, &t);
  t.tm_mday += days;
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  // -1 lets mktime decide whether daylight saving is in force on the target date.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// The local time now plus days, as a calendar step (the clock time stays across DST changes).
time_t LocalPlusDays(time_t now, int days) {
  std::tm t{};
  ::localtime_r(&now, &t);
  t.tm_mday += days;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// --------------------------------------------------------------- building certificates

X509_NAMEPtr MakeSubject(const std::string& commonName) {
  // Country, organisation and common name are added in that order, each as PrintableString, so a
  // common name must fit that character set.
  X509_NAMEPtr name(X509_NAME_new());
  if (!name) FailOpenSSL("Could not create a certificate name");
  const std::pair<int, std::string> parts[] = {
      {NID_countryName, kSubjectCountry}, {NID_organizationName, kSubjectOrganization}, {NID_commonName, commonName}};
  for (const auto& [nid, value] : parts) {
    if (!X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_PRINTABLESTRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0))
      FailOpenSSL("Could not create a certificate name");
  }
  return name;
}

// The bytes are read big-endian as an unsigned number, so the serial is never negative.
ASN1_INTEGERPtr SerialFromBytes(const std::vector<unsigned char>& bytes) {
  BIGNUMPtr number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!number) FailOpenSSL("Could not create a serial number");
  ASN1_INTEGERPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (!serial) FailOpenSSL("Could not create a serial number");
  return serial;
}

// The CA's serial: the single byte 0x00.
ASN1_INTEGERPtr ZeroSerial() {
  // Used only for the self-signed CA.
  ASN1_INTEGERPtr serial(ASN1_INTEGER_new());
  if (!serial || !ASN1_INTEGER_set(serial.get(), 0)) FailOpenSSL("Could not create a serial number");
  return serial;
}

// A fresh random positive serial for every localhost certificate: browsers refuse a new
// certificate with the issuer and serial of one they saw before.
ASN1_INTEGERPtr RandomSerial() {
  std::vector<unsigned char> bytes(16);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) FailOpenSSL("Could not draw a serial number");
  // The first byte ends up in 1..127, so the serial lies between 2^120 and 2^127-1 and always
  // encodes as exactly 16 DER bytes.
  bytes[0] &= 0x7F;
  if (bytes[0] == 0) bytes[0] = 1;
  return SerialFromBytes(bytes);
}

// The session serial: an integer from 1557 to 2^63-2 whose 8 bytes, least significant first,
// are the serial's bytes, read as a positive number.
ASN1_INTEGERPtr SessionSerial() {
  // Seeded once per process; the mutex below keeps concurrent callers from sharing the engine
  // unsynchronised.
  static std::mt19937_64 generator{std::random_device{}()};
  static std::mutex lock;
  int64_t value;
  {
    std::lock_guard<std::mutex> guard(lock);
    value = std::uniform_int_distribution<int64_t>(kSessionSerialMin, kSessionSerialMax)(generator);
  }
  std::vector<unsigned char> bytes(8);
  // Example: value 1557 is 0x615, stored as 0x15 0x06 and six zero bytes, which BN_bin2bn reads as
  // serial 0x1506000000000000.
  for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
  return SerialFromBytes(bytes);
}

// No configuration database is attached; the issuer is set in the context so extensions that refer
// to it can be built.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSIONPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || !X509_add_ext(certificate, extension.get(), -1)) FailOpenSSL("Could not add a certificate extension");
}

// What differs between the CA, localhost and session certificates; everything else BuildAndSign
// fills in the same way.
struct TCertificateFields {
  ASN1_INTEGERPtr Serial;
  std::string CommonName;
  time_t NotAfter;
  int KeyBits;
};

// Sets the common fields, generates the key and leaves signing to the caller (extensions first).
TCertificatePtr BuildAndSign(TCertificateFields fields, const TCertificate* issuer,
                             const std::function<void(X509*, X509*)>& addExtensions) {
  // A signed certificate needs the issuer's key; with no issuer the new key signs and the
  // certificate is self-signed.
  if (issuer && !issuer->HasPrivateKey()) throw ECertificateError("The CA certificate has no private key");
  EnsureProviders();
  // Earlier queued errors are dropped so FailOpenSSL reports only this build's failures.
  ERR_clear_error();
  time_t now = Now();
  EVP_PKEYPtr key = GenerateRSAKey(fields.KeyBits);
  X509Ptr certificate(X509_new());
  if (!certificate) FailOpenSSL("Could not create a certificate");
  X509_NAMEPtr subject = MakeSubject(fields.CommonName);
  // Validity starts at 00:00 of the previous local day, so the certificate already covers every
  // moment of today.
  ASN1_TIMEPtr notBefore(ASN1_TIME_set(nullptr, LocalMidnight(now, -1)));
  ASN1_TIMEPtr notAfter(ASN1_TIME_set(nullptr, fields.NotAfter));
  if (!notBefore || !notAfter || !X509_set_version(certificate.get(), X509_VERSION_3) ||
      !X509_set_serialNumber(certificate.get(), fields.Serial.get()) ||
      !X509_set_subject_name(certificate.get(), subject.get()) ||
      !X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer->Certificate()) : subject.get()) ||
      !X509_set1_notBefore(certificate.get(), notBefore.get()) || !X509_set1_notAfter(certificate.get(), notAfter.get()) ||
      !X509_set_pubkey(certificate.get(), key.get()))
    FailOpenSSL("Could not create a certificate");
  // For a self-signed certificate the certificate is its own issuer in the extension context.
  if (addExtensions) addExtensions(certificate.get(), issuer ? issuer->Certificate() : certificate.get());
  EVP_PKEY* signer = issuer ? issuer->PrivateKey() : key.get();
  if (X509_sign(certificate.get(), signer, EVP_sha256()) <= 0) FailOpenSSL("Could not sign a certificate");
  // The new key stays with the certificate, so the result can later sign or decrypt.
  return std::make_shared<TCertificate>(std::move(certificate), std::move(key));
}

// "a.b.c.d" as IsIPv4Address accepts it, into its four bytes.
std::string IPv4Bytes(const std::string& text) {
  std::string rest = text;
  std::string bytes;
  for (int i = 0; i < 3; ++i) bytes += static_cast<char>(ParseDecimal<uint8_t>(FetchTrimmed(rest, ".")).value_or(0));
  bytes += static_cast<char>(ParseDecimal<uint8_t>(TrimSpaces(rest)).value_or(0));
  return bytes;
}

// For GEN_IPADD the value is the raw 4 address bytes; any other type is stored as a DNS name in
// IA5String.
void AddName(GENERAL_NAMES* names, int type, const std::string& value) {
  GENERAL_NAMEPtr name(GENERAL_NAME_new());
  if (!name) FailOpenSSL("Could not create a subject alternative name");
  if (type == GEN_IPADD) {
    ASN1_OCTET_STRINGPtr address(ASN1_OCTET_STRING_new());
    if (!address || !ASN1_OCTET_STRING_set(address.get(), reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size())))
      FailOpenSSL("Could not create a subject alternative name");
    // The name takes ownership of the string, so the smart pointer lets go of it.
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, address.release());
  } else {
    ASN1_IA5STRINGPtr host(ASN1_IA5STRING_new());
    if (!host || !ASN1_STRING_set(host.get(), value.data(), static_cast<int>(value.size())))
      FailOpenSSL("Could not create a subject alternative name");
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, host.release());
  }
  // The stack owns the name only once the push succeeds; on failure the pointer still frees it.
  if (!sk_GENERAL_NAME_push(names, name.get())) FailOpenSSL("Could not create a subject alternative name");
  name.release();
}


GENERAL_NAMESPtr LocalhostNames() {
  GENERAL_NAMESPtr names(sk_GENERAL_NAME_new_null());
  if (!names) FailOpenSSL("Could not create a subject alternative name");
  AddName(names.get(), GEN_DNS, kLocalhostName);
  AddName(names.get(), GEN_IPADD, std::string("\x7f\x00\x00\x01", 4));
  for (const std::string& entry : GetLocalIPv4Addresses()) {
    std::string address = TrimControlsAndSpaces(entry);
    unsigned char bytes[4];
    // Loopback is already present, and entries that are not dotted quads are skipped rather than
    // failing.
    if (address == "127.0.0.1" || ::inet_pton(AF_INET, address.c_str(), bytes) != 1) continue;
    AddName(names.get(), GEN_IPADD, std::string(reinterpret_cast<char*>(bytes), 4));
  }
  std::vector<std::string> lines;
  try {
    // Any read error is raised as ECertificateError naming the file, before any key is generated.
    lines = LoadListFile(GetSANFileName());
  } catch (const std::exception& e) {
    throw ECertificateError("Could not read the extra names file \"" + GetSANFileName() + "\": " + e.what());
  }
  // Lines as they stand: an empty line is an empty name.
  for (const std::string& line : lines) {
    // A line is an IP entry only if IsIPv4Address accepts it; every other line, even one that is
    // not a host name, becomes a DNS entry.
    if (IsIPv4Address(line))
      AddName(names.get(), GEN_IPADD, IPv4Bytes(line));
    else
      AddName(names.get(), GEN_DNS, line);
  }
  return names;
}

// --------------------------------------------------------------- vault files

bool PathExists(const std::string& path) {
  // Links are not followed, so a dangling link counts as present; any lstat error other than
  // ENOENT also counts as present.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Examples: "a" gives ".", "/a" gives "/", "/x/y" gives "/x".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The part after the last slash, or the whole path when there is none.
std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// In a root run the setting decides where root writes: it is used only as an absolute path of
// a regular (or new) file, not a link, in a folder that only root can write.
void CheckRootVaultFileName(const std::string& path) {
  // The path must be absolute with no trailing slash; the added "/" also catches a final "." or
  // "..", as "/x/.." turns into "/x/../".
  auto invalid = [&] { throw ECertificateError(kErrInvalidVaultName + path); };
  if (path.empty() || path[0] != '/' || path.back() == '/') invalid();
  for (const std::string& part : {std::string("/./"), std::string("/../")})
    if ((path + "/").find(part) != std::string::npos) invalid();
  struct stat st {};
  // lstat rejects a link even when it points at a regular file.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) invalid();
  } else if (errno != ENOENT) {
    invalid();
  }
  // Walks from the vault's folder up to "/". Missing folders are skipped because CreateVault makes
  // them, but a missing root is refused.
  bool nearest = true;
  for (std::string folder = FolderOf(path);; folder = FolderOf(folder)) {
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT || folder == "/") invalid();
      continue;  // made by CreateVault
    }
    if (!S_ISDIR(st.st_mode)) invalid();
    // Every existing folder must belong to root or to the effective user.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) invalid();
    // A sticky folder such as /tmp is safe above the vault's folder: nobody else may rename
    // or remove the root-owned folder in it.
    bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // The nearest existing folder must not be writable by group or others; higher ones may be only
    // when they have the sticky bit.
    if (othersWrite && (nearest || !(st.st_mode & S_ISVTX))) invalid();
    nearest = false;
    if (folder == "/") break;
  }
}

// The check applies only in a root or installer run with a configured path; the default path below
// the install folder is used unchecked.
std::string VaultFileNameForThisRun() {
  std::string path = GetVaultFileName();
  if (IsRootOrInstallerSession() && !GetConfigString(kConfigVaultFileName, "").empty()) CheckRootVaultFileName(path);
  return path;
}

// The CA folder below the home, made when missing. A root run opens every folder below the
// home without following links and hands what it makes to the real user; a user's own run
// takes the path as it stands.
TFolder OpenCAFolder(bool create) {
  std::optional<TOwner> owner = TOwner::OfRootRun();
  // A user's own run makes missing folders with default modes and opens the path, links and all.
  if (!IsRootOrInstallerSession()) {
    std::error_code ignored;  // a folder that cannot be made shows up in the open below
    if (create) std::filesystem::create_directories(GetCADir(), ignored);
    return TFolder::Open(GetCADir(), "", false);
  }
  // Opened relative to the home folder; with create set, folders made on the way go to the real
  // user when there is one.
  return TFolder::Open(GetHomeDir(), std::string(kSettingsSubfolder) + "ca", create, owner ? &*owner : nullptr);
}

std::optional<TFolder> TryOpenCAFolder() {
  try {
    return OpenCAFolder(false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Mode 0644, owned by the real user in a root run; the folder is made when missing.
void WriteCACopy(const TCertificate& ca) {
  std::optional<TOwner> owner = TOwner::OfRootRun();
  OpenCAFolder(true).WriteFile(kCACopyBaseName, ca.CertificatePEM(), 0644, owner ? &*owner : nullptr);
}

// Errors are ignored: OpenVault afterwards recreates the vault, and the copy is removed only if
// the CA folder opens.
void DeleteVaultAndCopy(const std::string& vaultFileName) {
  (void)::unlink(vaultFileName.c_str());
  if (std::optional<TFolder> folder = TryOpenCAFolder())
    (void)::unlinkat(folder->Fd(), kCACopyBaseName, 0);
}

// Makes the vault file's own folder with its missing parents, each 0755 whatever the umask.
void MakeVaultFolder(const std::string& folder) {
  // Collects the missing folders from deepest up, then makes them shallowest first; chmod sets
  // 0755 past the umask, and EEXIST from a racing creator is accepted.
  std::vector<std::string> missing;
  for (std::string f = folder; f != "/" && f != "." && !PathExists(f); f = FolderOf(f)) missing.push_back(f);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) throw ECertificateError(*it + ": " + std::strerror(errno));
    (void)::chmod(it->c_str(), 0755);
  }
}

// The key bag is encrypted with triple DES and the certificate bag with 40-bit RC2, both with
// kVaultIterations rounds.
std::string VaultBytes(const TCertificate& ca) {
  ERR_clear_error();
  std::string password = VaultPassword();
  // The MAC is set apart: SHA-1, as in every vault of this kind (OpenSSL 3 would pick SHA-256).
  PKCS12Ptr vault(PKCS12_create(password.c_str(), nullptr, ca.PrivateKey(), ca.Certificate(), nullptr,
                                NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC,
                                kVaultIterations, -1, 0));
  bool macSet = vault && PKCS12_set_mac(vault.get(), password.c_str(), -1, nullptr, kVaultSaltLength,
                                        kVaultIterations, EVP_sha1()) == 1;
  // The local copy of the password is wiped before any failure is raised.
  OPENSSL_cleanse(password.data(), password.size());
  if (!vault || !macSet) throw ECertificateError(kErrVaultWrite);
  unsigned char* der = nullptr;
  // i2d_PKCS12 allocates the DER buffer, which is copied and then freed.
  int size = i2d_PKCS12(vault.get(), &der);
  if (size <= 0) throw ECertificateError(kErrVaultWrite);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

// Only these two outcomes return; errors that must not lead to replacing the file are raised
// instead.
enum class TLoadResult { Loaded, Unreadable };

// Unreadable: the bytes are no PKCS#12 file, or its MAC fails with the password, or it holds
// no CA with its key. An algorithm that the providers lack raises instead: the file may well
// be good, and it must not be replaced for that.
TLoadResult LoadVault(const std::string& bytes, TCertStorage& storage) {
  ERR_clear_error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  PKCS12Ptr vault(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  // A file with no MAC is treated as damaged.
  if (!vault || !PKCS12_mac_present(vault.get())) return TLoadResult::Unreadable;
  std::string password = VaultPassword();
  bool macOk = PKCS12_verify_mac(vault.get(), password.c_str(), -1) == 1;
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* others = nullptr;
  // PKCS12_parse runs only after the MAC matched, so a wrong password yields Unreadable without a
  // parse error.
  bool parsed = macOk && PKCS12_parse(vault.get(), password.c_str(), &key, &certificate, &others) == 1;
  OPENSSL_cleanse(password.data(), password.size());
  // The owners take whatever PKCS12_parse produced, so partial results are freed on every return.
  EVP_PKEYPtr keyOwner(key);
  X509Ptr certificateOwner(certificate);
  X509StackPtr othersOwner(others);
  if (!parsed) {
    std::string errors = OpenSSLErrors();
    // Only an error text containing "unsupported" raises; any other parse failure means a damaged
    // vault.
    if (errors.find("unsupported") != std::string::npos) throw ECertificateError("Could not read the certificate vault: " + errors);
    return TLoadResult::Unreadable;
  }
  // The vault must hold a certificate and the key that matches it.
  if (!keyOwner || !certificateOwner || X509_check_private_key(certificateOwner.get(), keyOwner.get()) != 1) {
    ERR_clear_error();
    return TLoadResult::Unreadable;
  }
  // OpenVault passes empty storage, so the CA lands at index 0, where every reader looks for it.
  storage.Add(std::make_shared<TCertificate>(std::move(certificateOwner), std::move(keyOwner)));
  return TLoadResult::Loaded;
}

// The vault's bytes; an I/O error never counts as a damaged vault.
bool ReadVault(const std::string& path, std::string& bytes, int& error) {
  // O_NONBLOCK: a FIFO in the place of the vault must not hang the start.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (IsRootOrInstallerSession() ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    error = errno;
    return false;
  }
  bytes.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Decodes base64 text; line breaks and blanks are skipped, anything else raises.
std::string DecodeBase64(const std::string& text) {
  // Standard base64 alphabet; each digit adds 6 bits and a byte is emitted whenever 8 have
  // collected.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t accumulator = 0;
  int bits = 0, digits = 0, padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    // "=" counts toward the digit total so the multiple-of-4 check holds, and any real digit after
    // it is refused.
    if (c == '=') {
      ++padding;
      ++digits;
      continue;
    }
    int v = value(c);
    if (v < 0 || padding > 0) throw ECMSError("The encrypted text is not valid base64");
    accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulator >> bits) & 0xFF);
    }
  }
  // Example: "TWE=" has 4 digits with 1 pad and decodes to "Ma"; "===" padding, a length not a
  // multiple of 4, or empty input raise.
  if (digits == 0 || digits % 4 != 0 || padding > 2) throw ECMSError("The encrypted text is not valid base64");
  return out;
}

// A session certificate whose key opens CMS enveloped data sent to it.
class TVaultSessionCertificate : public TSessionCertificate {
 public:
  explicit TVaultSessionCertificate(TCertificatePtr certificate) : FCertificate(std::move(certificate)) {}

  std::string DecryptEnvelopedBase64(const std::string& base64) override {
    std::string der = DecodeBase64(base64);
    ERR_clear_error();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CMS_ContentInfoPtr message(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!message) throw ECMSError("The encrypted text is not a CMS message: " + OpenSSLErrors());
    // Only enveloped data is accepted; signed or other CMS types are refused before decryption.
    if (OBJ_obj2nid(CMS_get0_type(message.get())) != NID_pkcs7_enveloped)
      throw ECMSError("The CMS message is not enveloped data");
    BIOPtr out(BIO_new(BIO_s_mem()));
    if (!out) throw ECMSError("Out of memory");
    // The certificate is passed so CMS_decrypt can pick the matching recipient entry.
    if (CMS_decrypt(message.get(), FCertificate->PrivateKey(), FCertificate->Certificate(), nullptr, out.get(), 0) != 1)
      throw ECMSError("Could not decrypt the enveloped data: " + OpenSSLErrors());
    return BioText(out.get());
  }
  std::string CertificatePEM() const override { return FCertificate->CertificatePEM(); }
  // The public key is taken from the held private key.
  std::string PublicKeyPEM() const override { return PublicKeyPEMOf(FCertificate->PrivateKey()); }

 private:
  TCertificatePtr FCertificate;
};

}  // namespace

// --------------------------------------------------------------- TCertificate, TCertStorage

TCertificate::TCertificate(X509Ptr certificate, EVP_PKEYPtr privateKey)
    : FCertificate(std::move(certificate)), FPrivateKey(std::move(privateKey)) {}

// PEM text of the certificate only, without the key.
std::string TCertificate::CertificatePEM() const {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), FCertificate.get())) FailOpenSSL("Could not write the certificate");
  return BioText(bio.get());
}

// Unencrypted PEM; raises when the certificate has no key.
std::string TCertificate::PrivateKeyPEM() const {
  if (!FPrivateKey) throw ECertificateError("The certificate has no private key");
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), FPrivateKey.get(), nullptr, nullptr, 0, nullptr, nullptr))
    FailOpenSSL("Could not write the private key");
  return BioText(bio.get());
}

// The first common name entry, or an empty string when the subject has none.
std::string TCertificate::CommonName() const {
  X509_NAME* subject = X509_get_subject_name(FCertificate.get());
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return "";
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<size_t>(ASN1_STRING_length(value)));
}

// The ASN.1 time is UTC, hence timegm; an unreadable date gives 0, which OpenVault takes as a CA
// due for renewal.
time_t TCertificate::NotAfter() const {
  std::tm t{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(FCertificate.get()), &t) != 1) return 0;
  return ::timegm(&t);
}

// Out-of-range indexes raise, so an empty storage cannot hand out a null entry.
const TCertificatePtr& TCertStorage::Certificate(size_t index) const {
  if (index >= FCertificates.size()) throw ECertificateError("The certificate storage holds no certificate " + std::to_string(index));
  return FCertificates[index];
}

// An out-of-range index is ignored.
void TCertStorage::Remove(size_t index) {
  if (index < FCertificates.size()) FCertificates.erase(FCertificates.begin() + static_cast<long>(index));
}

// --------------------------------------------------------------- names

std::string GetVaultDir() { return GetInstallDir(); }

// The setting wins when it is not empty; otherwise the vault sits in the install folder.
std::string GetVaultFileName() {
  std::string configured = GetConfigString(kConfigVaultFileName, "");
  return configured.empty() ? GetVaultDir() + kVaultBaseName : configured;
}

std::string GetCADir() { return GetHomeDir() + kSettingsSubfolder + "ca/"; }
std::string GetCACopyFileName() { return GetCADir() + kCACopyBaseName; }
std::string GetSANFileName() { return GetHomeDir() + kSettingsSubfolder + kSANBaseName; }

// Seeded from the clock, so two calls in the same second give the same name. Draws ASCII codes
// 48..121 and redraws punctuation, leaving digits, 'A'..'Z' and 'a'..'y'.
std::string GetCAName() {
  std::mt19937 generator(static_cast<uint32_t>(Now()));
  std::uniform_int_distribution<int> draw(48, 121);
  std::string name = kCANamePrefix;
  for (int i = 0; i < 8; ++i) {
    int c;
    do c = draw(generator);
    while ((c >= 58 && c <= 64) || (c >= 91 && c <= 96));
    name += static_cast<char>(c);
  }
  return name;
}

// --------------------------------------------------------------- the three certificates

EVP_PKEYPtr GenerateRSAKey(int bits) {
  {
    // A test generator, when set, replaces real key generation.
    std::lock_guard<std::mutex> lock(gSeamLock);
    if (gKeyGenerator) return gKeyGenerator(bits);
  }
  EVP_PKEYPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) FailOpenSSL("Could not generate an RSA key");
  return key;
}

void SetCertificateClock(std::function<time_t()> now) {
  std::lock_guard<std::mutex> lock(gSeamLock);
  gClock = std::move(now);
}

void SetRSAKeyGenerator(std::function<EVP_PKEYPtr(int)> generate) {
  std::lock_guard<std::mutex> lock(gSeamLock);
  gKeyGenerator = std::move(generate);
}

// Self-signed with serial 0 and a 4096-bit key; pathlen 1 allows one intermediate below it.
TCertificatePtr CreateCACertificate() {
  time_t now = Now();
  return BuildAndSign({ZeroSerial(), GetCAName(), LocalPlusDays(now, kValidityDays), kCAKeyBits}, nullptr,
                      [](X509* certificate, X509* issuer) {
                        AddExtension(certificate, issuer, NID_basic_constraints, "critical,CA:TRUE,pathlen:1");
                        AddExtension(certificate, issuer, NID_key_usage, "keyCertSign,cRLSign");
                      });
}

// The names are gathered before BuildAndSign, so a bad extra names file fails before the slow key
// generation.
TCertificatePtr CreateLocalhostCertificate(const TCertificate& ca) {
  if (!ca.HasPrivateKey()) throw ECertificateError("The CA certificate has no private key");
  time_t now = Now();
  GENERAL_NAMESPtr names = LocalhostNames();
  return BuildAndSign({RandomSerial(), kLocalhostName, LocalPlusDays(now, kValidityDays), kIssuedKeyBits}, &ca,
                      [&](X509* certificate, X509* issuer) {
                        AddExtension(certificate, issuer, NID_ext_key_usage, "critical,serverAuth,clientAuth");
                        // The alternative names are added as a non-critical extension, appended
                        // after the key usage one.
                        if (!X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND))
                          FailOpenSSL("Could not add the subject alternative names");
                      });
}

// One day of validity, a 2048-bit key, no extensions.
TCertificatePtr CreateSessionCertificateFrom(const TCertificate& ca) {
  time_t now = Now();
  return BuildAndSign({SessionSerial(), kSessionName, LocalPlusDays(now, kSessionValidityDays), kIssuedKeyBits}, &ca,
                      nullptr);
}

// The key's SubjectPublicKeyInfo DER is base64-encoded in 64-character lines; no newline follows
// the end line.
std::string PublicKeyPEMOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key, &der);
  if (size <= 0) FailOpenSSL("Could not write the public key");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  // Room for 4 * ceil(size / 3) characters plus EVP_EncodeBlock's terminating NUL: 294 bytes need
  // 392 + 1.
  std::string base64(static_cast<size_t>(4 * ((size + 2) / 3)) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), size);
  base64.resize(static_cast<size_t>(length));
  std::string pem = "-----BEGIN RSA PUBLIC KEY-----\n";
  for (size_t at = 0; at < base64.size(); at += 64) {
    pem += base64.substr(at, 64);
    pem += '\n';
  }
  pem += "-----END RSA PUBLIC KEY-----";
  return pem;
}

// --------------------------------------------------------------- vault

void CreateVault() {
  // The elevated run's result is ignored; OpenVault then reads the path itself and fails if no
  // vault appeared.
  if (!IsRootOrInstallerSession()) {
    // The elevated agent opens, and so creates, the vault with administrator rights.
    (void)RunElevated(GetAgentExecutable(), "-c");
    return;
  }
  // The configured path is checked before anything is created.
  std::string path = VaultFileNameForThisRun();
  try {
    EnsureProviders();
    std::string folder = FolderOf(path);
    MakeVaultFolder(folder);
    std::optional<TOwner> owner = TOwner::OfRootRun();
    // A CA folder made here is handed to the real user along with its contents.
    if (!TryOpenCAFolder()) {
      TFolder ca = OpenCAFolder(true);
      if (owner) ca.HandTo(*owner, true);
    }
    // Opened before the CA is made, so that a folder without write access fails before the
    // slow key generation.
    TFolder vaultFolder = TFolder::Open(folder, "", false);
    // Checks writability with the effective ids, which a root run holds.
    if (::faccessat(vaultFolder.Fd(), ".", W_OK, AT_EACCESS) != 0)
      throw ECertificateError(folder + ": " + std::strerror(errno));
    TCertificatePtr ca = CreateCACertificate();
    try {
      // The CA copy is written before the vault, and its failure is reported with its own message.
      WriteCACopy(*ca);
    } catch (const std::exception&) {
      throw ECertificateError(kErrCACopy);
    }
    std::string bytes = VaultBytes(*ca);
    // Written into the folder already opened above, by base name.
    vaultFolder.WriteFile(BaseNameOf(path), bytes, 0644);
  } catch (const std::exception& e) {
    // Every failure, checks included, reaches the caller with the creation hint first.
    throw ECertificateError(kErrCreateVault + std::string(e.what()));
  }
}

// Each pass starts from empty storage; a second pass runs only after a renewal.
std::shared_ptr<TCertStorage> OpenVault() {
  EnsureProviders();
  std::string path = VaultFileNameForThisRun();
  for (int pass = 0;; ++pass) {
    auto storage = std::make_shared<TCertStorage>();
    // A missing vault is created, either directly or through the elevated agent.
    if (!PathExists(path)) CreateVault();
    std::string bytes;
    int error = 0;
    // A read error keeps the file as it is; only content that cannot be read leads to recreating
    // it.
    if (!ReadVault(path, bytes, error)) throw ECertificateError(kErrOpenVault);
    // A damaged vault is deleted and recreated once; if the new one is also unreadable, the call
    // fails.
    if (LoadVault(bytes, *storage) == TLoadResult::Unreadable) {
      DeleteVaultAndCopy(path);
      CreateVault();
      if (!ReadVault(path, bytes, error)) throw ECertificateError(path + ": " + std::strerror(error));
      if (LoadVault(bytes, *storage) == TLoadResult::Unreadable) throw ECertificateError(kErrRecreateVault);
    }
    // LoadVault succeeded, so entry 0 is the CA with its key.
    const TCertificate& ca = *storage->Certificate(0);
    // The copy is rewritten on every open, so it follows a recreated or renewed CA.
    WriteCACopy(ca);
    // Renewed once per call: when the old vault cannot be removed (no administrator rights)
    // the storage is returned as it is.
    if (pass == 0 && Now() + kRenewalMarginDays * 86400 > ca.NotAfter()) {
      DeleteVaultAndCopy(path);
      continue;
    }
    // In a root run the CA folder and what it holds go back to the real user before returning.
    if (std::optional<TOwner> owner = TOwner::OfRootRun()) OpenCAFolder(false).HandTo(*owner, true);
    return storage;
  }
}

// Empty when /proc/self/exe cannot be read.
std::string GetAgentExecutable() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored).string();
}

// Entry 0 must be the CA with its key. Afterwards the storage holds the new localhost certificate
// in its place, so a second call would sign with that certificate.
TServerCredentials InstallLocalhostCertificate(TCertStorage& serverStorage) {
  TCertificatePtr ca = serverStorage.Certificate(0);
  TCertificatePtr localhost = CreateLocalhostCertificate(*ca);
  serverStorage.Remove(0);
  serverStorage.Add(localhost);
  return {localhost->CertificatePEM(), ca->CertificatePEM(), localhost->PrivateKeyPEM()};
}

// Entry 0 of caStorage must be the CA with its key; each call makes a new key and serial.
std::shared_ptr<TSessionCertificate> CreateSessionCertificate(TCertStorage& caStorage) {
  return std::make_shared<TVaultSessionCertificate>(CreateSessionCertificateFrom(*caStorage.Certificate(0)));
}
