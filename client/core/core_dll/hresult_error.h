// The engine's one error type for platform failures: an HRESULT, a message and where the
// failing call was made. ThrowIfFailed is the one checking routine every platform result of
// the engine goes through.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

#include "common/win_types.h"

namespace tallowmarch {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// libstdc++'s std::source_location needs a builtin that clang 14 lacks; the older builtins give
// the same four facts of the caller.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    where.column_ = column;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

class hresult_error : public std::runtime_error {
 public:
  hresult_error(HRESULT code, const std::string& message,
                SourceLocation where = SourceLocation::current());

  HRESULT code() const noexcept { return code_; }
  // The message text alone (what() carries the same text).
  const std::string& message() const noexcept { return message_; }
  const SourceLocation& where() const noexcept { return where_; }

 private:
  HRESULT code_;
  std::string message_;
  SourceLocation where_;
};

// The system's description of a result code, as FormatMessage would give it.
std::string DescribeHresult(HRESULT code);

// Raises hresult_error when `code` is a failure; the message is the code's description.
inline void ThrowIfFailed(HRESULT code, SourceLocation where = SourceLocation::current()) {
  if (FAILED(code)) throw hresult_error(code, DescribeHresult(code), where);
}

// "0x" and the code as eight upper-case hexadecimal digits, as every log line writes it.
std::wstring FormatHresult(HRESULT code);

}  // namespace tallowmarch
