#pragma once
// Exceptions of the agent. Each carries the class name the system shows, since some error
// texts that reach the page include it ("Decrypting File Password: ...").
#include <exception>
#include <stdexcept>
#include <string>

class EVelmoraError : public std::runtime_error {
 public:
  explicit EVelmoraError(const std::string& message, std::string className = "Exception")
      : std::runtime_error(message), FClassName(std::move(className)) {}
  const std::string& ClassName() const { return FClassName; }

 private:
  std::string FClassName;
};

// Declares an exception class whose shown name is its own C++ name.
#define VLMR_DECLARE_ERROR(Name)                                                \
  class Name : public EVelmoraError {                                          \
   public:                                                                     \
    explicit Name(const std::string& message) : EVelmoraError(message, #Name) {} \
  }

VLMR_DECLARE_ERROR(EStreamError);
VLMR_DECLARE_ERROR(EConfigError);
VLMR_DECLARE_ERROR(EConnectionError);

// The class name to show for any exception: ours carry it; others are plain "Exception".
std::string ErrorClassName(const std::exception& e);
// The text of a caught error (what() of a std::exception, else "Unknown error").
std::string ErrorMessage(std::exception_ptr error);
