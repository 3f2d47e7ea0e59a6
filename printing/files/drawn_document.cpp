/*
 * Implements the frame that drawn file kinds print inside, plus two small helpers: turning
 * page-number text into an int and reading a whole file into a string. DrawInDocument holds back
 * any drawing error, closes the document it began, then rethrows that error.
 */
#include "printing/files/drawn_document.h"

#include <exception>

#include "base/streams.h"

int32_t DrawInDocument(TPrinter& printer, bool empty, TEmptyDocument whenEmpty, const std::function<void()>& draw) {
  // began is fixed before draw runs, so a document already open (a file group's) is left to its
  // owner and is neither ended nor aborted here.
  const bool began = !printer.Printing();
  if (began) printer.BeginDoc();
  std::exception_ptr error;
  try {
    draw();
  } catch (...) {
    error = std::current_exception();
  }
  int32_t result = 0;
  // Printing() is asked again because draw may already have ended or aborted the document.
  if (began && printer.Printing()) {
    if (!error) {
      if (empty && whenEmpty == TEmptyDocument::Abort)
        printer.Abort();
      else
        result = printer.EndDoc();
    } else {
      // The pages drawn so far are still submitted; the drawing error is the one reported.
      try {
        if (empty && whenEmpty == TEmptyDocument::Abort)
          printer.Abort();
        else
          printer.EndDoc();
      } catch (...) {
        // When EndDoc or Abort itself fails, one abort is tried only while the document is still
        // open, and its error is dropped so the drawing error is the one rethrown.
        if (printer.Printing()) {
          try {
            printer.Abort();
          } catch (...) {
          }
        }
      }
    }
  }
  if (error) std::rethrow_exception(error);
  return result;
}

int PageNumberFromText(const std::string& text) {
  size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
  if (i == text.size()) throw EPrinter("\"" + text + "\" is an invalid integer");
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') throw EPrinter("\"" + text + "\" is an invalid integer");
    value = value * 10 + (c - '0');
    // value is int64_t and is checked after every digit, so it cannot overflow: "2147483648" fails
    // at its last digit. Empty text and a lone "+" already failed above.
    if (value > INT32_MAX) throw EPrinter("\"" + text + "\" is an invalid integer");
  }
  return static_cast<int>(value);
}

std::string ReadFileBytes(const std::string& path, int64_t maxBytes, const char* tooLarge) {
  TFileStream file = TFileStream::OpenRead(path);
  // The size check comes before the buffer is allocated, so an oversized file is refused without
  // reading it.
  if (maxBytes >= 0 && file.Size() > maxBytes) throw EPrinter(tooLarge ? tooLarge : "File is too large");
  std::string bytes(static_cast<size_t>(file.Size()), '\0');
  file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}
