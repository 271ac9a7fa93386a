#include <windows.h>
// windows.h first: the headers below need its types.
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/windows/text.h"

namespace qor::platform {

Result<int> show_message(std::string_view text) {
  std::wstring message = windows::wide(text);
  // No owner, caption and text the same, a single OK button.
  int button = ::MessageBoxW(nullptr, message.c_str(), message.c_str(), MB_OK);
  if (button == 0) return os_error(last_os_error());
  return button;
}

Status open_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return fail("path contains NUL byte(s)");
  std::wstring address = windows::wide(url);
  // The shell may hand the address to a COM handler, which needs COM on this thread.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE result = ::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOW);
  int error = last_os_error();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (reinterpret_cast<std::intptr_t>(result) <= 32) return os_error(error);
  return {};
}

}  // namespace qor::platform
