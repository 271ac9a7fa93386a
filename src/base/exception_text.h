// The text of an exception that a library threw, where it becomes an error value.
#pragma once

#include <exception>
#include <string>

namespace qor {

inline std::string exception_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

}  // namespace qor
