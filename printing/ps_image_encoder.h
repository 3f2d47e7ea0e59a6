#pragma once
// The PostScript form of a page bitmap: RGB rows under PNG row filters, deflated in bands on
// up to four threads, in ASCII85 text, drawn by the `image` operator. Used by the cairo
// canvas, which writes these beside cairo's own output. Any thread; no shared state.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "printing/printer_canvas.h"

// A buffered writer over a descriptor; remembers the first failure.
class TFdWriter {
 public:
  void Attach(int fd);
  void Write(const char* data, size_t size);
  void Write(const std::string& text) { Write(text.data(), text.size()); }
  void Flush();
  bool Failed() const { return FFailed; }
  // Bytes taken since Attach.
  int64_t Total() const { return FTotal; }

 private:
  int FFd = -1;
  int64_t FTotal = 0;
  bool FFailed = false;
  std::string FBuffer;
};

// One worker's band: its result and the buffers it keeps from band to band (allocating and
// clearing them afresh for every band costs more than the filtering).
struct TBand {
  std::vector<uint8_t> Prev, Cur, Scratch, Filtered, Deflated;
  size_t DeflatedSize = 0;
  uLong Adler = 1;
  uLong Length = 0;
  bool Ok = true;
};

// Writes the bitmap as one self-contained PostScript image at the unit square (the caller
// sets the transformation). Level 0 chooses per band; bands are the workers' buffers, kept
// by the caller from image to image. Raises EPrinter when compression fails; write failures
// show in out.Failed().
void WritePostScriptImage(const TCanvasBitmap& b, int level, std::vector<TBand>& bands, TFdWriter& out);
