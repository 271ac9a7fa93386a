#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/windows/text.h"

namespace qor::platform {
namespace {

Result<std::string> computer_name(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  // Asked with no room, the call gives the size, its terminating null included.
  if (!::GetComputerNameExW(format, nullptr, &size) && ::GetLastError() != ERROR_MORE_DATA)
    return os_error(last_os_error());
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(format, name.data(), &size)) return os_error(last_os_error());
  // On success the size leaves the null out.
  name.resize(size);
  return windows::narrow(name);
}

}  // namespace

Result<std::vector<std::string>> host_names() {
  auto host = computer_name(ComputerNameDnsHostname);
  if (!host) return host.error();
  if (host->empty()) return fail("the system gives this computer no host name");
  std::vector<std::string> names{*host};
  auto full = computer_name(ComputerNameDnsFullyQualified);
  if (!full) return full.error();
  // Without a domain the fully qualified name is the host name again.
  if (!full->empty() && *full != *host) names.push_back(*full);
  return names;
}

}  // namespace qor::platform
