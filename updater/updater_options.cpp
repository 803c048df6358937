/*
 * Parses the command line into UpdaterOptions, keeps the one UpdaterState of the run, and writes
 * timestamped log lines. LogLine formats the message, prefixes the UTC time, converts the line to
 * UTF-8 and writes it to standard error. It also appends the line to the file that OpenLogFile
 * stored in the state, until CloseLogFile drops it. ScaledMs reads the state's divisor, so every
 * pause taken through it shrinks when that divisor is raised.
 */
#include "updater_options.h"

#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <ctime>
#include <cwchar>
#include <cwctype>

#include "common/wide_text.h"
#include "long_path_files.h"
#include "system/os_layers.h"

namespace tallowmarch::updater {
namespace {

constexpr wchar_t kUnknownArgument[] = L"unknown argument: %ls";
constexpr wchar_t kLogNotAFile[] = L"refusing: --log %ls is not a regular file";
// Room for the 29-character time and "updater: " prefix, a 2047-character message, "\r\n" and the
// terminator: 29 + 2047 + 2 + 1 = 2079.
constexpr size_t kLineChars = 2200;

// vswprintf reports truncation only as a failure, so the message is formatted into a buffer
// that grows until it fits and then cut, which gives the same text as a truncating formatter.
std::wstring FormatMessage(const wchar_t* format, va_list args) {
  // The attempts use 2048, 8192, 32768 and so on; after the failure at 8388608 wide characters,
  // the check below gives up.
  for (size_t size = kLogMessageChars;; size *= 4) {
    std::vector<wchar_t> buffer(size);
    va_list copy;
    // Each vswprintf consumes its va_list, so every attempt formats from a fresh copy and args
    // stays usable.
    va_copy(copy, args);
    const int n = std::vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (n >= 0) {
      std::wstring message(buffer.data(), static_cast<size_t>(n));
      if (message.size() > kLogMessageChars - 1) message.resize(kLogMessageChars - 1);
      return message;
    }
    if (size >= (1u << 22)) return std::wstring(format);  // not a length problem: keep the format
  }
}

void WriteBytes(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  // A write may take only part of the bytes; the loop advances past what was written and retries
  // the rest.
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n <= 0) return;  // standard error may be closed; nothing to do about it
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// A function-local static, built on the first call and shared by every caller for the whole run.
UpdaterState& State() {
  static UpdaterState state;
  return state;
}

std::uint32_t ScaledMs(std::uint32_t ms) {
  // A divisor of 0 is treated as 1. With a divisor of 1000, 500 ms becomes 1, not 0, while 0 stays
  // 0.
  const std::uint32_t divisor = State().timeDivisor == 0 ? 1 : State().timeDivisor;
  if (ms == 0) return 0;
  return ms / divisor == 0 ? 1 : ms / divisor;
}

std::wstring NextArg(int argc, const std::vector<std::wstring>& argv, int& index) {
  // Checks both argc and the vector size, so an argc larger than the vector cannot index past its
  // end.
  if (index + 1 < argc && static_cast<size_t>(index + 1) < argv.size()) {
    ++index;
    return argv[static_cast<size_t>(index)];
  }
  return {};
}

std::int32_t WToI(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Clamping at INT_MAX + 1 keeps long digit strings from overflowing. It also keeps
    // "-2147483648" exact. "99999999999" clamps to 2147483648 and then saturates to INT_MAX.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(value);
}

bool ParseArgs(int argc, const std::vector<std::wstring>& argv, UpdaterOptions& options) {
  // Index 0 is the program name. A repeated option keeps its last value. A value that looks like a
  // flag is still taken as the value: "--zip --target" sets zipPath to "--target".
  for (int i = 1; i < argc && static_cast<size_t>(i) < argv.size(); ++i) {
    const std::wstring& arg = argv[static_cast<size_t>(i)];
    if (arg == L"--selftest") {
      options.selfTest = true;
    } else if (arg == L"--reconcile") {
      options.reconcile = true;
    } else if (arg == L"--zip") {
      options.zipPath = NextArg(argc, argv, i);
    } else if (arg == L"--sig") {
      options.sigPath = NextArg(argc, argv, i);
    } else if (arg == L"--expected-sha256") {
      options.expectedSha256 = NextArg(argc, argv, i);
    } else if (arg == L"--target") {
      options.targetDir = NextArg(argc, argv, i);
    } else if (arg == L"--relaunch") {
      options.relaunchExe = NextArg(argc, argv, i);
    } else if (arg == L"--ready-event") {
      options.readyEventName = NextArg(argc, argv, i);
    } else if (arg == L"--mutex-name") {
      options.mutexName = NextArg(argc, argv, i);
    } else if (arg == L"--log") {
      options.logPath = NextArg(argc, argv, i);
    } else if (arg == L"--wait-pid") {
      options.waitPid = WToI(NextArg(argc, argv, i));
      // A pid that reads as 0, whether missing or not numeric, counts as no pid. A negative number
      // still sets hasWaitPid.
      options.hasWaitPid = options.waitPid != 0;
    } else {
      LogLine(kUnknownArgument, arg.c_str());
      return false;
    }
  }
  return true;
}

bool OpenLogFile(const std::wstring& path) {
  std::uint32_t error = 0;
  const std::string nativePath = Narrow(LongPath(path));
  State().logFile = platform::Files().OpenAppend(nativePath, error);
  platform::FileAttributes attributes;
  // False only when the open failed, the attributes could be read, and the path is not a regular
  // file. An unreadable path or an existing file that failed to open leaves logging on standard
  // error.
  if (State().logFile || !platform::Files().GetAttributes(nativePath, attributes, error) ||
      attributes.kind == platform::FileKind::kFile) {
    return true;
  }
  LogLine(kLogNotAFile, path.c_str());
  return false;
}

void CloseLogFile() {
  State().logFile.reset();
}

std::wstring FormatLogLine(const std::wstring& message, int year, int month, int day, int hour,
                           int minute, int second) {
  std::vector<wchar_t> buffer(kLineChars);
  const int n =
      std::swprintf(buffer.data(), buffer.size(), L"%04d-%02d-%02d %02d:%02d:%02d updater: %ls\r\n",
                    year, month, day, hour, minute, second, message.c_str());
  // A message of at most 2047 characters always fits; the cut is kept for safety.
  if (n < 0) return std::wstring(buffer.data(), std::wcslen(buffer.data()));
  return std::wstring(buffer.data(), static_cast<size_t>(n));
}

void LogLine(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::wstring message = FormatMessage(format, args);
  va_end(args);

  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted to calendar values.
  const std::wstring line = FormatLogLine(message, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                          utc.tm_hour, utc.tm_min, utc.tm_sec);
  // UTF-8 on both sides: wide stdio would depend on the locale.
  const std::string bytes = Narrow(line);
  WriteBytes(STDERR_FILENO, bytes);
  // An empty line is never written to the file.
  if (State().logFile && !bytes.empty()) {
    size_t written = 0;
    std::uint32_t error = 0;
    State().logFile->Write(bytes.data(), bytes.size(), written, error);  // errors ignored
  }
}

}  // namespace tallowmarch::updater
