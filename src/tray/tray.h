// The tray's menu and its actions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "link/job_form.h"
#include "platform/platform.h"

namespace qor::tray {

// The icon file written as "busy.ico": 16, 256 (PNG), 48, 32, 128 and 64 px images.
extern const std::span<const std::uint8_t> ICON_BYTES;

// Menu actions: each reports its own failures and always succeeds, so the tray loop goes on.
Status tray_home();
// "Print": the current job's form in the browser; the machine's address differs only in tests.
Status tray_print(MachineAddress machine = {});

// "Home", "Print", a separator and "Quit", in this order.
Status fill_menu(platform::Tray& tray);

}  // namespace qor::tray
