// The one file that uses libcups's PPD API, deprecated there; the warnings are silenced here only.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "printing/cups_ppd.h"

#include <cups/ppd.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "base/job_folders.h"

namespace {
constexpr const char* kPPDCopyPrefix = "ppd";
}  // namespace

void TPPDCloser::operator()(ppd_file_t* ppd) const { ppdClose(ppd); }

std::unique_ptr<TPPDFile> TPPDFile::FetchForPrinter(const std::string& printerName) {
  // The copy goes into the run's private folder, not libcups's own choice in the temporary
  // folder: a killed agent's copies go with that folder at the next start.
  std::string fileName;
  try {
    CreateRunEntry(kPPDCopyPrefix, TRunEntryKind::reFile, &fileName);
  } catch (const std::exception&) {
    return nullptr;
  }
  std::vector<char> buffer(fileName.begin(), fileName.end());
  buffer.resize(fileName.size() + 1, '\0');
  time_t modified = 0;
  if (cupsGetPPD3(CUPS_HTTP_DEFAULT, printerName.c_str(), &modified, buffer.data(), buffer.size()) != HTTP_STATUS_OK) {
    ::unlink(fileName.c_str());
    return nullptr;
  }
  // libcups writes to the name it is given; should it ever choose another, that one is the copy.
  if (std::string written = buffer.data(); written != fileName) {
    ::unlink(fileName.c_str());
    fileName = written;
  }
  TPPDPtr ppd(ppdOpenFile(fileName.c_str()));
  if (!ppd) {
    ::unlink(fileName.c_str());
    return nullptr;
  }
  return std::unique_ptr<TPPDFile>(new TPPDFile(std::move(ppd), fileName));
}

TPPDFile::~TPPDFile() {
  FPPD.reset();
  if (!FFileName.empty()) ::unlink(FFileName.c_str());
}

std::optional<TPPDOption> TPPDFile::FindOption(const std::string& keyword) const {
  ppd_option_t* option = ppdFindOption(FPPD.get(), keyword.c_str());
  if (!option) return std::nullopt;
  TPPDOption result;
  result.DefaultChoice = option->defchoice;
  for (int i = 0; i < option->num_choices; ++i) {
    const ppd_choice_t& choice = option->choices[i];
    result.Choices.push_back({choice.choice, choice.text, choice.marked != 0});
  }
  return result;
}

std::optional<TPPDPageSize> TPPDFile::FindPageSize(const std::string& name) const {
  ppd_size_t* size = ppdPageSize(FPPD.get(), name.c_str());
  if (!size || size->width <= 0 || size->length <= 0) return std::nullopt;
  return TPPDPageSize{size->width, size->length, size->left, size->bottom, size->right, size->top};
}

std::optional<std::string> TPPDFile::FindAttribute(const std::string& name) const {
  for (int i = 0; i < FPPD->num_attrs; ++i) {
    const ppd_attr_t* attr = FPPD->attrs[i];
    if (std::strcmp(attr->name, name.c_str()) == 0) return std::string(attr->value ? attr->value : "");
  }
  return std::nullopt;
}
