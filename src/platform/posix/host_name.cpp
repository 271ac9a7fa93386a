#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace qor::platform {

Result<std::vector<std::string>> host_names() {
  // A name of up to 255 bytes (the DNS limit), with room left to see that it ends.
  std::array<char, 257> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return os_error(errno);
  std::string name(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
  if (name.empty()) return fail("the system gives this computer no host name");
  std::vector<std::string> names{name};
  if (const auto dot = name.find('.'); dot != 0 && dot != std::string::npos)
    names.push_back(name.substr(0, dot));
  return names;
}

}  // namespace qor::platform
