/*
 * unique_ptr deleters free single-page and multi-page FreeImage bitmaps, and TFreeImagePageLock
 * keeps one page of a multi-page bitmap locked for its own scope, without copying.
 */
#pragma once
// Owning handles for FreeImage objects.
#include <FreeImage.h>

#include <memory>

struct TFreeImageUnload {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
struct TFreeImageCloseMulti {
  void operator()(FIMULTIBITMAP* bitmap) const { FreeImage_CloseMultiBitmap(bitmap, 0); }
};

using TFreeImagePtr = std::unique_ptr<FIBITMAP, TFreeImageUnload>;
using TFreeImageMultiPtr = std::unique_ptr<FIMULTIBITMAP, TFreeImageCloseMulti>;

// A locked page of a multi-page bitmap, unlocked unchanged.
class TFreeImagePageLock {
 public:
  TFreeImagePageLock(FIMULTIBITMAP* multi, int page) : FMulti(multi), FPage(FreeImage_LockPage(multi, page)) {}
  ~TFreeImagePageLock() {
    // A page that failed to lock is null and is not unlocked.
    if (FPage) FreeImage_UnlockPage(FMulti, FPage, FALSE);
  }
  TFreeImagePageLock(const TFreeImagePageLock&) = delete;
  TFreeImagePageLock& operator=(const TFreeImagePageLock&) = delete;
  FIBITMAP* get() const { return FPage; }

 private:
  FIMULTIBITMAP* FMulti;
  FIBITMAP* FPage;
};
