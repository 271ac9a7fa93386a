// The label printer: one plain TCP connection per label, written once and closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace qor::console {

// How long a printer may take; running out is the print's failure.
struct PrinterBounds {
  std::chrono::milliseconds connect{10'000};  // the name's resolving included
  std::chrono::milliseconds write{30'000};
};

// Resolves the host, tries its addresses in turn until one accepts, writes the whole label and
// closes the connection. Nothing is read from the printer.
Status send_label(std::string_view host, std::uint16_t port, std::string_view label,
                  PrinterBounds bounds = {});

}  // namespace qor::console
