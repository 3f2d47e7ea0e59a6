#pragma once
// The channel between TPdfDocument (the agent's side) and its renderer process,
// vlmr_pdf_render: a SOCK_SEQPACKET socket pair, one message per request and one per reply,
// descriptors passed beside them (the document going in, each rendered page coming out).
// Both sides are built from this tree at once, so the layout is simply the structs below.
//
// Requests are served one at a time in order. Every request carries the limits of its work:
// the memory it may take beyond what the renderer holds when it starts (and beyond the page's
// own bitmap) and the processor time it may use; the caller's wall-clock limit is its own.
#include <cstddef>
#include <cstdint>

// Error codes of the renderer (the texts are the agent's, PdfErrorText).
enum TPdfError : int {
  kPdfErrorNone = 0,
  kPdfErrorUnknown = 1,
  kPdfErrorFile = 2,
  kPdfErrorFormat = 3,
  kPdfErrorPassword = 4,
  kPdfErrorSecurity = 5,
  kPdfErrorPage = 6,
};

// Render flags, with the values the renderer's own interface gives them.
constexpr int kPdfRenderAnnotations = 0x01;
constexpr int kPdfRenderGrayscale = 0x08;
// Print mode. QtPdf has no switch for it: its renderer always draws in display mode (the
// difference is in annotations flagged print-only or no-view).
constexpr int kPdfRenderPrinting = 0x800;

// The renderer's end of the socket pair, as the agent hands it over.
inline constexpr int kPdfRenderChannelFd = 3;

enum TPdfRenderRequestKind : uint32_t {
  // The document's descriptor beside it; the password follows the struct.
  rkOpen = 1,
  // The sizes of pages [Index, Index + Count).
  rkSizes = 2,
  // Page Index into Width x Height pixels, turned by Rotation, with the renderer's Flags, in
  // the shared memory of Slot (0 or 1, kept from page to page; -1: memory of its own).
  rkRender = 3,
  // The slots' memory is given back (no reply): the agent does not render for a while.
  rkTrim = 4,
};

struct TPdfRenderRequest {
  uint32_t Kind = 0;
  int32_t Index = 0, Count = 0;
  int32_t Width = 0, Height = 0, Rotation = 0, Flags = 0;
  uint32_t PasswordBytes = 0;
  int64_t MemoryBytes = 0;
  int32_t CpuSeconds = 0;
  int32_t Slot = -1;
};

// Status of a reply: 0 done, a renderer error code (kPdfError...), or out of memory.
inline constexpr int32_t kPdfRenderOutOfMemory = 100;
// The exit code of a renderer that ran out of memory where it could not reply.
inline constexpr int kPdfRenderExitOutOfMemory = 86;

struct TPdfRenderReply {
  uint32_t Kind = 0;
  int32_t Status = 0;
  // Open: the page count. Sizes: the entries that follow the struct.
  int32_t Count = 0;
  // Render: the bitmap at the start of the shared memory whose descriptor is beside the reply
  // (Bytes long: a slot only grows), 3 bytes a pixel (blue, green, red), rows of Width x 3
  // bytes, top row first.
  int32_t Width = 0, Height = 0;
  int64_t Bytes = 0;
};

struct TPdfRenderSize {
  double Width = 0, Height = 0;  // points; 0 for a page without a size
};

inline constexpr int kPdfRenderMaxSizes = 4096;
inline constexpr size_t kPdfRenderMaxPassword = 32768;
inline constexpr size_t kPdfRenderMaxMessage =
    sizeof(TPdfRenderReply) + kPdfRenderMaxSizes * sizeof(TPdfRenderSize) + kPdfRenderMaxPassword;
