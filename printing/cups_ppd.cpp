// The one file that uses libcups's PPD API, deprecated there; the warnings are silenced here only.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "printing/cups_ppd.h"

#include <cups/ppd.h>
#include <unistd.h>

#include <cstring>

void TPPDCloser::operator()(ppd_file_t* ppd) const { ppdClose(ppd); }

std::unique_ptr<TPPDFile> TPPDFile::FetchForPrinter(const std::string& printerName) {
  const char* path = cupsGetPPD2(CUPS_HTTP_DEFAULT, printerName.c_str());
  if (!path || !*path) return nullptr;
  std::string fileName = path;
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
