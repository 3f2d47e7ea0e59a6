#pragma once
// Owning handles for libcups objects. Ownership handed to libcups is written out at the call:
// cupsDoRequest(http, request.release(), "/") consumes the request; wrap its result at once.
#include <cups/cups.h>

#include <memory>

struct THttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
struct TIppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

using THttpPtr = std::unique_ptr<http_t, THttpCloser>;
using TIppPtr = std::unique_ptr<ipp_t, TIppDeleter>;

// ppd_file_t is closed with a deprecated call; its body lives in cups_ppd.cpp, the one file
// that uses the PPD API, so that this header does not pull ppd.h in.
typedef struct ppd_file_s ppd_file_t;
struct TPPDCloser {
  void operator()(ppd_file_t* ppd) const;
};
using TPPDPtr = std::unique_ptr<ppd_file_t, TPPDCloser>;

// A destination array with its count, freed with cupsFreeDests.
class TCupsDests {
 public:
  TCupsDests() = default;
  TCupsDests(int count, cups_dest_t* dests) : FCount(count), FDests(dests) {}
  TCupsDests(TCupsDests&& other) noexcept : FCount(other.FCount), FDests(other.FDests) {
    other.FCount = 0;
    other.FDests = nullptr;
  }
  TCupsDests& operator=(TCupsDests&& other) noexcept {
    if (this != &other) {
      Reset();
      FCount = other.FCount;
      FDests = other.FDests;
      other.FCount = 0;
      other.FDests = nullptr;
    }
    return *this;
  }
  ~TCupsDests() { Reset(); }
  int Count() const { return FCount; }
  cups_dest_t* Get() const { return FDests; }
  cups_dest_t& operator[](int i) const { return FDests[i]; }

 private:
  void Reset() {
    if (FDests) cupsFreeDests(FCount, FDests);
    FDests = nullptr;
    FCount = 0;
  }
  int FCount = 0;
  cups_dest_t* FDests = nullptr;
};

// An option array with its count, freed with cupsFreeOptions.
class TCupsOptions {
 public:
  TCupsOptions() = default;
  TCupsOptions(const TCupsOptions&) = delete;
  TCupsOptions& operator=(const TCupsOptions&) = delete;
  TCupsOptions(TCupsOptions&& other) noexcept : FCount(other.FCount), FOptions(other.FOptions) {
    other.FCount = 0;
    other.FOptions = nullptr;
  }
  TCupsOptions& operator=(TCupsOptions&& other) noexcept {
    if (this != &other) {
      Clear();
      FCount = other.FCount;
      FOptions = other.FOptions;
      other.FCount = 0;
      other.FOptions = nullptr;
    }
    return *this;
  }
  ~TCupsOptions() { Clear(); }
  void Set(const char* name, const char* value) { FCount = cupsAddOption(name, value, FCount, &FOptions); }
  void Remove(const char* name) { FCount = cupsRemoveOption(name, FCount, &FOptions); }
  const char* Get(const char* name) const { return cupsGetOption(name, FCount, FOptions); }
  void Clear() {
    if (FOptions) cupsFreeOptions(FCount, FOptions);
    FOptions = nullptr;
    FCount = 0;
  }
  int Count() const { return FCount; }
  cups_option_t* Options() const { return FOptions; }

 private:
  int FCount = 0;
  cups_option_t* FOptions = nullptr;
};
