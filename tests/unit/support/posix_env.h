// setenv and unsetenv for the Windows test build (force-included there), so that tests that set
// variables build on both systems. The variables change the C runtime's environment only.
#pragma once

#include <stdlib.h>

#include <string>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && ::getenv(name) != nullptr) return 0;
  return ::_putenv_s(name, value);
}

inline int unsetenv(const char* name) {
  return ::_putenv_s(name, "");
}

// Paths are wide texts on Windows.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
  if (!overwrite && ::getenv(name) != nullptr) return 0;
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  return ::_wputenv_s(wide_name.c_str(), value);
}
