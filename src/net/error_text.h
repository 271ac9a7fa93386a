// The text of a network error, the same for every peer: a system error as the platform words
// it (its message, then its code), any other (an end of stream, a parser's complaint) as its
// own message.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

#include "platform/platform.h"

namespace qor::net {

inline std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::os_error_text(ec.value());
  return ec.message();
}

}  // namespace qor::net
