#pragma once
// TClientJobParser: the common base of the single-job and job-group payload parsers. It holds
// nothing; handlers keep either kind of parser through it.
class TClientJobParser {
 public:
  TClientJobParser() = default;
  virtual ~TClientJobParser() = default;
  TClientJobParser(const TClientJobParser&) = delete;
  TClientJobParser& operator=(const TClientJobParser&) = delete;
};
