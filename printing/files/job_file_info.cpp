/*
 * Implements the shared parts of a file description: GetPassword fills Password through
 * OnDecryptPassword on first use, WipePassword and the destructor overwrite and empty it, and the
 * path helpers build the file's location and a group's folder.
 */
#include "printing/files/job_file_info.h"

#include <string.h>

#include "printing/files/file_base.h"

TJobFileInfo::~TJobFileInfo() { WipePassword(); }

void TJobFileInfo::WipePassword() {
  // explicit_bzero is not optimised away, unlike a plain fill of memory about to be freed.
  if (!Password.empty()) explicit_bzero(Password.data(), Password.size());
  Password.clear();
  Password.shrink_to_fit();
}

std::string TJobFileInfo::GetPassword() {
  if (!IsEncryptable() || EncryptedPassword.empty()) return "";
  if (!Password.empty()) return Password;
  if (!OnDecryptPassword) return "";
  std::string plain;
  OnDecryptPassword(plain, EncryptedPassword);
  Password = plain;
  // The local copy of the plain text is overwritten before returning, leaving Password as the copy
  // this method keeps.
  if (!plain.empty()) explicit_bzero(plain.data(), plain.size());
  return Password;
}

std::string TJobFileInfo::FilePath() const {
  std::string path = Folder;
  // An empty Folder still gets a "/": "jobs" and "/a.pdf" join as "jobs/a.pdf", while "" and
  // "a.pdf" give "/a.pdf".
  if (path.empty() || path.back() != '/') path += '/';
  std::string name = FileName;
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  return path + name;
}

std::string TJobFileGroupInfo::GroupFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find('.');
  // "report.tar.gz" becomes "report_files"; ".hidden" keeps its whole name and becomes
  // ".hidden_files".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return parent + name + kGroupFolderSuffix;
}
