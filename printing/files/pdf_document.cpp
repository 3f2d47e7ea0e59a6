#include "printing/files/pdf_document.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>

#include <cmath>

std::string PdfErrorText(int code) {
  switch (code) {
    case kPdfErrorNone: return "No error";
    case kPdfErrorFile: return "File not found or can't be opened";
    case kPdfErrorFormat: return "File is not a PDF document or is corrupted";
    case kPdfErrorPassword: return "Password required or invalid password";
    case kPdfErrorSecurity: return "Security schema is not support";
    case kPdfErrorPage: return "Page does not exist or data error";
    default: return "Unknown error";
  }
}

void BgraToBgr24OnWhite(uint8_t* pixels, int64_t count) {
  const uint8_t* in = pixels;
  uint8_t* out = pixels;  // never ahead of in, so the step works in place
  for (int64_t i = 0; i < count; ++i, in += 4, out += 3) {
    uint8_t b = in[0], g = in[1], r = in[2], a = in[3];
    if (a == 255 || (a == 0 && (b | g | r) != 0)) {
      out[0] = b;
      out[1] = g;
      out[2] = r;
    } else if (a == 0) {
      out[0] = out[1] = out[2] = 255;
    } else {
      float alpha = a / 255.0f, white = (1.0f - alpha) * 255.0f;
      out[0] = static_cast<uint8_t>(std::nearbyintf(white + b * alpha));
      out[1] = static_cast<uint8_t>(std::nearbyintf(white + g * alpha));
      out[2] = static_cast<uint8_t>(std::nearbyintf(white + r * alpha));
    }
  }
}

struct TPdfPageBitmap::TImpl {
  QImage Image;
};

TPdfPageBitmap::TPdfPageBitmap() = default;
TPdfPageBitmap::~TPdfPageBitmap() = default;
TPdfPageBitmap::TPdfPageBitmap(TPdfPageBitmap&&) noexcept = default;
TPdfPageBitmap& TPdfPageBitmap::operator=(TPdfPageBitmap&&) noexcept = default;

struct TPdfDocument::TImpl {
  // Declared in this order so the document goes first, then the device, then the bytes.
  QByteArray Data;
  QBuffer Device;
  QPdfDocument Document;
};

namespace {

int ErrorCode(QPdfDocument::Error error) {
  switch (error) {
    case QPdfDocument::Error::None: return kPdfErrorNone;
    case QPdfDocument::Error::FileNotFound: return kPdfErrorFile;
    case QPdfDocument::Error::InvalidFileFormat: return kPdfErrorFormat;
    case QPdfDocument::Error::IncorrectPassword: return kPdfErrorPassword;
    case QPdfDocument::Error::UnsupportedSecurityScheme: return kPdfErrorSecurity;
    default: return kPdfErrorUnknown;
  }
}

}  // namespace

TPdfDocument::TPdfDocument(std::string data, const std::string& password) : F(std::make_unique<TImpl>()) {
  F->Data = QByteArray(data.data(), static_cast<qsizetype>(data.size()));
  data.clear();
  data.shrink_to_fit();
  F->Device.setBuffer(&F->Data);
  if (!F->Device.open(QIODevice::ReadOnly)) throw EPrinter(PdfErrorText(kPdfErrorFile));
  F->Document.setPassword(QString::fromUtf8(password.data(), static_cast<qsizetype>(password.size())));
  F->Document.load(&F->Device);
  if (F->Document.status() != QPdfDocument::Status::Ready) {
    int code = ErrorCode(F->Document.error());
    // A document that opened but whose first pages are unreadable reports no error code.
    throw EPrinter(PdfErrorText(code == kPdfErrorNone ? kPdfErrorFormat : code));
  }
}

TPdfDocument::~TPdfDocument() = default;

int TPdfDocument::PageCount() const { return F->Document.pageCount(); }

TPageSizePt TPdfDocument::PageSize(int index) const {
  if (index < 0 || index >= PageCount()) throw EPrinter(PdfErrorText(kPdfErrorPage));
  QSizeF size = F->Document.pagePointSize(index);
  if (!std::isfinite(size.width()) || !std::isfinite(size.height()) || !(size.width() > 0) || !(size.height() > 0))
    throw EPrinter(PdfErrorText(kPdfErrorPage));
  return {size.width(), size.height()};
}

TPdfPageBitmap TPdfDocument::Render(int index, int width, int height, int rotation, int flags) const {
  if (index < 0 || index >= PageCount() || width <= 0 || height <= 0) throw EPrinter(PdfErrorText(kPdfErrorPage));
  QPdfDocumentRenderOptions options;
  static constexpr QPdfDocumentRenderOptions::Rotation kRotations[] = {
      QPdfDocumentRenderOptions::Rotation::None, QPdfDocumentRenderOptions::Rotation::Clockwise90,
      QPdfDocumentRenderOptions::Rotation::Clockwise180, QPdfDocumentRenderOptions::Rotation::Clockwise270};
  options.setRotation(kRotations[rotation & 3]);
  QPdfDocumentRenderOptions::RenderFlags renderFlags;
  if (flags & kPdfRenderAnnotations) renderFlags |= QPdfDocumentRenderOptions::RenderFlag::Annotations;
  if (flags & kPdfRenderGrayscale) renderFlags |= QPdfDocumentRenderOptions::RenderFlag::Grayscale;
  options.setRenderFlags(renderFlags);
  TPdfPageBitmap result;
  result.F = std::make_unique<TPdfPageBitmap::TImpl>();
  QImage& image = result.F->Image;
  image = F->Document.render(index, QSize(width, height), options);
  if (image.isNull() || image.width() != width || image.height() != height ||
      image.format() != QImage::Format_ARGB32 || image.bytesPerLine() != qsizetype(width) * 4)
    throw EPrinter(PdfErrorText(kPdfErrorPage));
  uint8_t* bits = image.bits();
  BgraToBgr24OnWhite(bits, int64_t(width) * height);
  result.FView = {width, height, TPixelFormat::pfBGR24, width * 3, bits, false};
  return result;
}
