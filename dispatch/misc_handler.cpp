/*
 * Answers the seven general requests of a page, each with one JSON object. RegisterMiscHandler
 * ties every kind in kMiscKinds to TMiscHandler. CreateFromJSON then switches on the handler's own
 * kind, fills "result" (or "pong" for ping) from one of the Get helpers, and sends it. The list
 * helpers fall back to empty arrays when a service is missing. The certificate helper throws
 * instead, and CreateFromJSON turns that into a notification and Finish rather than a reply.
 */
#include "dispatch/misc_handler.h"

#include <dirent.h>


#include "base/errors.h"
#include "net/session_certificate.h"
#include "dispatch/subscriber_manager.h"
#include "base/utilities.h"

namespace {

const TMessageKind kMiscKinds[] = {
    TMessageKind::mkAbout,           TMessageKind::mkUpdate,      TMessageKind::mkPing,
    TMessageKind::mkFontsList,       TMessageKind::mkSerialPortsList, TMessageKind::mkScannerList,
    TMessageKind::mkSessionCertificate,
};

}  // namespace

void RegisterMiscHandler() {
  for (TMessageKind kind : kMiscKinds) RegisterSubscriberClass<TMiscHandler>(kind);
}

void TMiscHandler::CreateFromJSON(TJSON& data) {
  try {
    TJSON reply = TJSON::object();
    switch (Kind()) {
      case TMessageKind::mkAbout: reply["result"] = GetAppVersion(); break;
      case TMessageKind::mkUpdate: reply["result"] = kUpdateNotImplemented; break;
      case TMessageKind::mkPing: reply["pong"] = nullptr; break;
      case TMessageKind::mkFontsList: reply["result"] = GetFontsList(); break;
      case TMessageKind::mkSerialPortsList: reply["result"] = GetSerialPortsList(); break;
      case TMessageKind::mkScannerList: reply["result"] = GetScannerList(); break;
      case TMessageKind::mkSessionCertificate: reply["result"] = GetSessionCertificate(); break;
      default: break;
    }
    // Reached only when the helper returned; an exception from any helper skips this send and
    // takes the catch path below.
    SendJSON(reply, true);
  } catch (const std::exception& e) {
    Notify(e.what(), 1);
    Finish();
  }
}

TJSON TMiscHandler::GetFontsList() {
  // An unset FontFamilies gives an empty array, not an error.
  if (!Services().FontFamilies) return TJSON::array();
  return TJSON(Services().FontFamilies());
}

TJSON TMiscHandler::GetSerialPortsList() {
  const std::string& folder = Services().SerialDeviceDir;
  TJSON ports = TJSON::array();
  // closedir runs when dir leaves scope, on every return path; a folder that cannot be opened
  // gives an empty list.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return ports;
  // Joins without doubling the slash: "/dev" and "/dev/" both give "/dev/ttyS0" for the entry
  // ttyS0. Entries keep readdir's order, unsorted, and only names starting with "tty" are kept.
  std::string prefix = (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
  while (dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.rfind("tty", 0) == 0) ports.push_back(prefix + name);
  }
  return ports;
}

TJSON TMiscHandler::GetScannerList() {
  if (!ScannersWatcher() || !Services().ScannerNames) return TJSON::array();
  return TJSON(Services().ScannerNames());
}

TJSON TMiscHandler::GetSessionCertificate() {
  // Made at most once and kept on the manager; later requests through the same manager return the
  // same certificate and keys.
  std::shared_ptr<TSessionCertificate> certificate = Manager().SessionCertificate();
  if (!certificate) {
    // Each missing piece raises the same error: the manager's storage, the maker, or a null result
    // from the maker. CreateFromJSON turns that error into a notification.
    if (!Manager().CertStorage()) throw EVelmoraError("No certificate authority is available");
    if (!Services().MakeSessionCertificate) throw EVelmoraError("No certificate authority is available");
    certificate = Services().MakeSessionCertificate(*Manager().CertStorage());
    if (!certificate) throw EVelmoraError("No certificate authority is available");
    Manager().SetSessionCertificate(certificate);
  }
  TJSON result = TJSON::object();
  result["certificate"] = certificate->CertificatePEM();
  result["public_key"] = certificate->PublicKeyPEM();
  return result;
}
