/*
 * An XLS job file is refused when it is made: CreateFile builds a TFileWXLS, whose constructor
 * throws kErrorXlsNotSupported, and Print throws the same error.
 */
#include "printing/files/file_wxls.h"

#include "printing/printer.h"

std::unique_ptr<TFileBase> TJobFileXLSInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileWXLS>(FilePath(), printer, *this);
}

TFileWXLS::TFileWXLS(std::string path, TPrinter& printer, TJobFileInfo& info)
    : TFileBase(std::move(path), printer, info) {
  throw EPrinter(kErrorXlsNotSupported);
}

int32_t TFileWXLS::Print() { throw EPrinter(kErrorXlsNotSupported); }
