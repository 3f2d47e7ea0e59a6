#include "printing/pdf_render/pdf_renderer.h"

#include <QPdfDocumentRenderOptions>

#include <cmath>

#include "printing/pdf_render/pdf_render_protocol.h"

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

// Past this many pages the page tree is walked once at opening: QtPdf checks each page's
// availability by counting from the first page of its /Pages node until the document itself
// knows the page, which makes a flat tree of n pages cost n x n. Loading the last page through
// a call without that check has the document walk the tree once and learn every page.
constexpr int kWalkPageTreeFrom = 1024;

}  // namespace

int TPdfRenderer::Open(QByteArray data, const QByteArray& password) {
  FData = std::move(data);
  FDevice.setBuffer(&FData);
  if (!FDevice.open(QIODevice::ReadOnly)) return kPdfErrorFile;
  FDocument.setPassword(QString::fromUtf8(password));
  FDocument.load(&FDevice);
  if (FDocument.status() != QPdfDocument::Status::Ready) {
    int code = ErrorCode(FDocument.error());
    // A document that opened but whose first pages are unreadable reports no error code.
    return code == kPdfErrorNone ? kPdfErrorFormat : code;
  }
  const int pages = FDocument.pageCount();
  if (pages > kWalkPageTreeFrom) (void)FDocument.getAllText(pages - 1);
  return kPdfErrorNone;
}

void TPdfRenderer::PageSize(int index, double& width, double& height) const {
  width = height = 0;
  if (index < 0 || index >= PageCount()) return;
  QSizeF size = FDocument.pagePointSize(index);
  if (!std::isfinite(size.width()) || !std::isfinite(size.height()) || !(size.width() > 0) || !(size.height() > 0))
    return;
  width = size.width();
  height = size.height();
}

int TPdfRenderer::Render(int index, int width, int height, int rotation, int flags, QImage& image) const {
  if (index < 0 || index >= PageCount() || width <= 0 || height <= 0) return kPdfErrorPage;
  QPdfDocumentRenderOptions options;
  static constexpr QPdfDocumentRenderOptions::Rotation kRotations[] = {
      QPdfDocumentRenderOptions::Rotation::None, QPdfDocumentRenderOptions::Rotation::Clockwise90,
      QPdfDocumentRenderOptions::Rotation::Clockwise180, QPdfDocumentRenderOptions::Rotation::Clockwise270};
  options.setRotation(kRotations[rotation & 3]);
  QPdfDocumentRenderOptions::RenderFlags renderFlags;
  if (flags & kPdfRenderAnnotations) renderFlags |= QPdfDocumentRenderOptions::RenderFlag::Annotations;
  if (flags & kPdfRenderGrayscale) renderFlags |= QPdfDocumentRenderOptions::RenderFlag::Grayscale;
  options.setRenderFlags(renderFlags);
  image = FDocument.render(index, QSize(width, height), options);
  if (image.isNull()) return kPdfErrorPage;
  if (image.width() != width || image.height() != height || image.format() != QImage::Format_ARGB32 ||
      image.bytesPerLine() != qsizetype(width) * 4)
    return kPdfErrorPage;
  return kPdfErrorNone;
}
