/*
 * Loads the server settings in three layers: the defaults, then console.toml or the file that
 * QOR_CONSOLE_CONFIG names, then one environment variable per setting, each layer overriding the
 * one before. Every setting is a row of `SETTINGS` that pairs its TOML key and its variable with a
 * function that checks a text and writes it into `ServerSettings`. The file and the environment
 * both go through these same functions, so both accept the same texts. The first value that fails
 * stops the loading with a message naming the file or variable, the key and the value. `source`
 * records the file and each variable that was used.
 */
#include "console/server_settings.h"

#include <toml++/toml.h>
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "base/chars.h"
#include "base/comma_list.h"
#include "base/host.h"
#include "base/trimmed.h"
#include "platform/platform.h"

namespace qor::console {
namespace {

// A day in seconds, 86400: the most that keep-alive and the time-outs take.
constexpr std::uint64_t MAX_SECONDS = 24 * 60 * 60;
constexpr std::uint64_t MAX_WORKERS = 4096;
// 1 GiB, 1073741824 bytes.
constexpr std::uint64_t MAX_FORM_LIMIT = std::uint64_t{1} << 30;

// Plain decimal digits only, so "8000 " or "+8000" are refused rather than guessed at.
std::optional<std::uint64_t> read_count(std::string_view text, std::uint64_t low,
                                        std::uint64_t high) {
  // Both bounds are inclusive: for a port, "65535" is taken and "65536" is refused.
  const auto value = read_decimal<std::uint64_t>(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

std::string range_text(std::uint64_t low, std::uint64_t high) {
  return std::to_string(low) + " to " + std::to_string(high);
}

using Apply = Status (*)(std::string_view text, ServerSettings& settings);
using ApplyList = Status (*)(const std::vector<std::string>& items, ServerSettings& settings);

struct Setting {
  std::string_view key;       // in console.toml
  std::string_view variable;  // in the environment
  Apply apply;
  // Only the hosts setting has a list function; every other setting sets this to null.
  ApplyList apply_list = nullptr;  // for a setting that console.toml may give as an array
};

Status apply_address(std::string_view text, ServerSettings& settings) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return fail("not an IPv4 or IPv6 address");
  // Stored as written, once it parses as an address; the text itself is not rewritten.
  settings.address = std::string(text);
  return {};
}

Status apply_port(std::string_view text, ServerSettings& settings) {
  auto value = read_count(text, 0, 65535);
  if (!value) return fail("not a port number (" + range_text(0, 65535) + ")");
  // The range check has already kept the value within 16 bits.
  settings.port = static_cast<std::uint16_t>(*value);
  return {};
}

Status apply_workers(std::string_view text, ServerSettings& settings) {
  auto value = read_count(text, 1, MAX_WORKERS);
  if (!value) return fail("not a number of worker threads (" + range_text(1, MAX_WORKERS) + ")");
  settings.workers = static_cast<unsigned>(*value);
  return {};
}

Status apply_keep_alive(std::string_view text, ServerSettings& settings) {
  // 0 turns keep-alive off: every connection closes after its answer.
  auto value = read_count(text, 0, MAX_SECONDS);
  if (!value) return fail("not a number of seconds (" + range_text(0, MAX_SECONDS) + ")");
  settings.keep_alive = std::chrono::seconds(*value);
  return {};
}

Status apply_timeout(std::string_view text, ServerSettings& settings) {
  auto value = read_count(text, 1, MAX_SECONDS);
  if (!value) return fail("not a number of seconds (" + range_text(1, MAX_SECONDS) + ")");
  settings.timeout = std::chrono::seconds(*value);
  return {};
}

Status apply_form_limit(std::string_view text, ServerSettings& settings) {
  auto value = read_count(text, 0, MAX_FORM_LIMIT);
  if (!value) return fail("not a number of bytes (" + range_text(0, MAX_FORM_LIMIT) + ")");
  settings.form_limit = static_cast<std::size_t>(*value);
  return {};
}

// Levels must match exactly, case included: "Debug" is refused.
Status apply_log_level(std::string_view text, ServerSettings& settings) {
  if (text == "off") {
    settings.log_level = LogLevel::off;
  } else if (text == "critical") {
    settings.log_level = LogLevel::critical;
  } else if (text == "normal") {
    settings.log_level = LogLevel::normal;
  } else if (text == "debug") {
    settings.log_level = LogLevel::debug;
  } else {
    return fail("not a log level (off, critical, normal or debug)");
  }
  return {};
}

std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

Status apply_host_list(const std::vector<std::string>& names, ServerSettings& settings) {
  // Every name is checked before any is stored, so one bad name leaves the hosts as they were; a
  // good list replaces the hosts rather than adding to them.
  for (const std::string& name : names) {
    if (!is_host_name(name)) {
      return fail(in_quotes(name) +
                  " is not a host name (letters, digits and \"-\" in labels separated by \".\", "
                  "without a port)");
    }
  }
  settings.hosts = names;
  return {};
}

// A comma-separated list; blanks around a name are not part of it, and a blank text is no name.
Status apply_hosts(std::string_view text, ServerSettings& settings) {
  std::vector<std::string> names;
  // A blank text gives an empty list, which clears the hosts; " a.example , b " gives the names
  // "a.example" and "b".
  if (!trimmed(text).empty()) {
    for (CommaList list(text); const auto name = list.next();) names.emplace_back(trimmed(*name));
  }
  return apply_host_list(names, settings);
}

constexpr Setting SETTINGS[] = {
    {"address", "QOR_CONSOLE_ADDRESS", apply_address},
    {"port", "QOR_CONSOLE_PORT", apply_port},
    {"workers", "QOR_CONSOLE_WORKERS", apply_workers},
    {"keep_alive", "QOR_CONSOLE_KEEP_ALIVE", apply_keep_alive},
    {"timeout", "QOR_CONSOLE_TIMEOUT", apply_timeout},
    {"form_limit", "QOR_CONSOLE_FORM_LIMIT", apply_form_limit},
    {"log_level", "QOR_CONSOLE_LOG_LEVEL", apply_log_level},
    {"hosts", "QOR_CONSOLE_HOSTS", apply_hosts, apply_host_list},
};

const Setting* setting_for_key(std::string_view key) {
  for (const Setting& setting : SETTINGS) {
    // Keys are matched exactly; null for a key that no setting has.
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

// A TOML value as the text its setting reads; numbers and texts are both accepted.
std::optional<std::string> value_text(const toml::node& node) {
  // An integer becomes its decimal text so that `read_count` judges it like a text, and a negative
  // integer is then refused; a float, boolean or table gives no text.
  if (auto integer = node.as_integer()) {
    return std::to_string(integer->get());
  }
  if (auto text = node.as_string()) return text->get();
  return std::nullopt;
}

Status apply_file(const std::filesystem::path& file, ServerSettings& settings) {
  const std::string name = file.string();
  std::error_code ec;
  // `is_regular_file` follows a symbolic link, so a link to a file reads and a directory is
  // refused.
  if (!std::filesystem::is_regular_file(file, ec))
    return fail("cannot read " + name + ": not a file");
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return fail("cannot read " + name + ": " + platform::os_error_text(platform::last_os_error()));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return fail("cannot read " + name);

  toml::table table;
  try {
    // A parse error is reported with the line and column where it begins.
    table = toml::parse(content.str(), name);
  } catch (const toml::parse_error& error) {
    const auto& at = error.source().begin;
    return fail("cannot read " + name + ": " + std::string(error.description()) + " (line " +
                std::to_string(at.line) + ", column " + std::to_string(at.column) + ")");
  }
  // Keys are applied in the table's order and the first failure ends the load; the settings
  // changed by then are never returned.
  for (const auto& [key, node] : table) {
    const Setting* setting = setting_for_key(key.str());
    if (setting == nullptr) return fail(name + ": unknown setting " + in_quotes(key.str()));
    const std::string where = name + ": " + std::string(setting->key);
    // A list setting takes a text as its variable does, or an array of texts.
    if (const toml::array* array = node.as_array(); array != nullptr && setting->apply_list) {
      std::vector<std::string> items;
      for (const toml::node& item : *array) {
        const auto* text = item.as_string();
        if (text == nullptr) return fail(where + ": not a list of texts");
        items.push_back(text->get());
      }
      if (auto applied = setting->apply_list(items, settings); !applied)
        return fail(where + ": " + applied.message());
      continue;
    }
    // A list setting takes only a text or an array, so an integer for hosts is refused although
    // other settings accept one.
    if (setting->apply_list != nullptr && !node.is_string())
      return fail(where + ": not a text or a list of texts");
    auto text = value_text(node);
    if (!text) return fail(where + ": not a number or a text");
    if (auto applied = setting->apply(*text, settings); !applied) {
      return fail(name + ": " + std::string(setting->key) + " = " + in_quotes(*text) + ": " +
                  applied.message());
    }
  }
  return {};
}

}  // namespace

unsigned default_workers() {
  // `hardware_concurrency` may return 0, so this is never below 2; on 8 hardware threads it gives
  // 16.
  return std::max(1u, std::thread::hardware_concurrency()) * 2;
}

Environment process_environment() {
  // Each call of the returned function reads the variable at that moment.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<ServerSettings> load_server_settings(const Environment& environment) {
  ServerSettings settings;
  settings.workers = default_workers();

  std::filesystem::path file = "console.toml";
  if (auto named = environment("QOR_CONSOLE_CONFIG")) {
    // A variable that is set but empty is an error rather than a fallback to console.toml.
    if (named->empty()) return fail("QOR_CONSOLE_CONFIG is empty");
    file = platform::text_path(*named);
  }
  std::error_code ec;
  // A missing file means the defaults; anything else that is there must read.
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found) {
    QOR_TRY(apply_file(file, settings));
    settings.source = std::filesystem::absolute(file, ec).string();
  }
  for (const Setting& setting : SETTINGS) {
    // The environment goes through the text function even for hosts, so QOR_CONSOLE_HOSTS is a
    // comma-separated list.
    auto value = environment(setting.variable);
    if (!value) continue;
    if (auto applied = setting.apply(*value, settings); !applied) {
      return fail(std::string(setting.variable) + " = " + in_quotes(*value) + ": " +
                  applied.message());
    }
    settings.source += ", " + std::string(setting.variable);
  }
  return settings;
}

}  // namespace qor::console
