#pragma once
// The document frame shared by the drawn file kinds (PDF, text, image, TIFF): a call that finds
// the printer idle begins a document and ends it in a final step that runs also after an error
// (an empty page list is aborted); inside a document that is already open (a file group's) the
// pages go into it and nothing is begun or ended. Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "printing/printer.h"

enum class TEmptyDocument { Abort, Submit };

// Runs draw inside the frame. The result is the job id of EndDoc, 0 when this call did not end
// a submitted document. An error of draw still ends the document with what was drawn, then
// propagates; an error of the ending alone propagates.
int32_t DrawInDocument(TPrinter& printer, bool empty, TEmptyDocument whenEmpty, const std::function<void()>& draw);

// The whole file; a file of more than maxBytes (when >= 0) raises tooLarge instead, before
// anything is read.
std::string ReadFileBytes(const std::string& path, int64_t maxBytes = -1, const char* tooLarge = nullptr);

// A page number of a page list: decimal digits only (an optional leading "+"), from 1.
int PageNumberFromText(const std::string& text);
