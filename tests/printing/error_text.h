#pragma once
// The message of what a call raises; empty when it raises nothing.
#include <exception>
#include <string>

template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
