// The tray's menu and its actions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/platform.h"
#include "platform/result.h"

namespace qor::tray {

// Where "Home" opens the console; fixed, whatever the console server's own settings say.
inline constexpr std::string_view CONSOLE_HOST = "localhost";
inline constexpr std::uint16_t CONSOLE_PORT = 8000;

// The icon file written as "busy.ico": 16, 256 (PNG), 48, 32, 128 and 64 px images.
extern const std::span<const std::uint8_t> ICON_BYTES;

// Menu actions: each reports its own failures and always succeeds, so the tray loop goes on.
Status tray_home();
Status tray_print();

// "Home", "Print", a separator and "Quit", in this order.
Status fill_menu(platform::Tray& tray);

}  // namespace qor::tray
