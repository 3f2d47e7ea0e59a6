/*
 * A DOC job file is refused as soon as it is made: CreateFile builds a TFileWDOC, whose
 * constructor throws kErrorDocNotSupported, and printing it throws the same error.
 */
#include "printing/files/file_wdoc.h"

#include "printing/printer.h"

std::unique_ptr<TFileBase> TJobFileDOCInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileWDOC>(FilePath(), printer, *this);
}

TFileWDOC::TFileWDOC(std::string path, TPrinter& printer, TJobFileInfo& info)
    : TFileBase(std::move(path), printer, info) {
  throw EPrinter(kErrorDocNotSupported);
}

int32_t TFileWDOC::Print() { throw EPrinter(kErrorDocNotSupported); }

int32_t TFileWDOC::PrintPages(const TPageList&) { throw EPrinter(kErrorDocNotSupported); }
