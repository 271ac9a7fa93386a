#include "link/gather.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/platform.h"
#include "records/local_time.h"
#include "records/unicode.h"
#include "store/files.h"
#include "store/store.h"

namespace qor {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> PRINT_TAGS = {
    "error(i4): ", "error(i5): ", "error(i6): ", "error(i7): "};
constexpr std::array<std::string_view, 4> CONTACT_END_TAGS = {
    "error(i0): ", "error(i1): ", "error(i2): ", "error(i3): "};
constexpr std::array<std::string_view, 4> DUMP_LABELS = {
    "machine_status: ", "job_info: ", "project_info: ", "session_info: "};
constexpr std::string_view QUERY_PATH = "/api/v3/json/query/";

struct MachineAnswer {
  std::string body;
  json value;
};

// One query: a failed request is reported with the tag; the status is not looked at.
boost::asio::awaitable<Result<MachineAnswer>> machine_query(HttpClient& client,
                                                            const MachineAddress& machine,
                                                            std::string_view name,
                                                            std::string_view tag) {
  std::string url = "http://" + machine.host + ":" + std::to_string(machine.port) +
                    std::string(QUERY_PATH) + std::string(name);
  auto answer = co_await client.get(std::move(url), MACHINE_BOUNDS);
  if (!answer) {
    report_failure(std::string(tag) + answer.message());
    co_return answer.error();
  }
  auto body = co_await client.read_body(*answer);
  QOR_CO_TRY(body);
  MachineAnswer result;
  try {
    result.value = json::parse(*body);
  } catch (const json::exception& e) {
    co_return fail(e.what());
  }
  result.body = std::move(*body);
  co_return result;
}

// The body's octets on one line: printable ASCII as it is, everything else escaped.
std::string octets_debug(std::string_view bytes) {
  std::string out = "b\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
  }
  out.push_back('"');
  return out;
}

void dump(std::string_view label, const MachineAnswer& answer) {
  platform::print_out(octets_debug(answer.body));
  platform::print_out(std::string(label) +
                      answer.value.dump(2, ' ', false, json::error_handler_t::replace));
}

// A member of the answers with the two texts of its faults: "no " or "invalid " and its name,
// which is its key but for the work order's `name`.
struct Member {
  std::string_view key;
  std::string_view missing;
  std::string_view invalid;
};

// In the order in which their texts can occur.
constexpr Member PAYLOAD{"payload", "no payload", "invalid payload"};
constexpr Member PINFO{"pinfo", "no pinfo", "invalid pinfo"};
constexpr Member ROWID{"rowid", "no rowid", "invalid rowid"};
constexpr Member NAME{"name", "no job", "invalid job"};
constexpr Member PROJECT_BARCODE{"project_barcode", "no project_barcode",
                                 "invalid project_barcode"};
constexpr Member QTY{"qty", "no qty", "invalid qty"};
constexpr Member START_AT{"start_at", "no start_at", "invalid start_at"};
constexpr Member STOP_AT{"stop_at", "no stop_at", "invalid stop_at"};
constexpr Member CHECKSUM{"checksum", "no checksum", "invalid checksum"};
constexpr Member BARCODE{"barcode", "no barcode", "invalid barcode"};
constexpr Member VENDOR{"vendor", "no vendor", "invalid vendor"};
constexpr Member DEVICE{"device", "no device", "invalid device"};
constexpr Member HOST{"host", "no host", "invalid host"};

// Printed in the contact-end variant where the Print variant reads the settings.
constexpr std::string_view PROJECT_FOUND_MARK = "d1";

// A missing member and a holder that is not an object both count as absent.
const json* look_up(const json& holder, const Member& member) {
  if (!holder.is_object()) return nullptr;
  auto found = holder.find(member.key);
  return found == holder.end() ? nullptr : &*found;
}

Result<const json*> object_member(const json& holder, const Member& member) {
  const json* value = look_up(holder, member);
  if (value == nullptr) return fail(std::string(member.missing));
  if (!value->is_object()) return fail(std::string(member.invalid));
  return value;
}

Result<std::string> text_member(const json& holder, const Member& member) {
  const json* value = look_up(holder, member);
  if (value == nullptr) return fail(std::string(member.missing));
  if (!value->is_string()) return fail(std::string(member.invalid));
  return value->get<std::string>();
}

// A number without fraction or exponent within the signed 64-bit range.
std::optional<std::int64_t> signed_integer(const json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

Result<std::int64_t> integer_member(const json& holder, const Member& member) {
  const json* value = look_up(holder, member);
  if (value == nullptr) return fail(std::string(member.missing));
  auto n = signed_integer(*value);
  if (!n) return fail(std::string(member.invalid));
  return *n;
}

// Either an integer or an object holding one under the same key.
Result<std::int64_t> quantity(const json& job_info) {
  const json* value = look_up(job_info, QTY);
  if (value == nullptr) return fail(std::string(QTY.missing));
  if (value->is_object()) return integer_member(*value, QTY);
  auto n = signed_integer(*value);
  if (!n) return fail(std::string(QTY.invalid));
  return *n;
}

Result<std::string> time_member(const json& holder, const Member& member) {
  auto text = text_member(holder, member);
  if (!text) return text.error();
  return local_time_text(*text);
}

// Today's local date, "%y/%m/%d".
Result<std::string> today() {
  auto local = local_time_now();
  if (!local) return local.error();
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02u/%02u", ((local->year % 100) + 100) % 100,
                local->month, local->day);
  return std::string(text);
}

// Moves a value read from the answers into its field, or passes the error on.
template <class T, class Field>
Status take(Result<T> read, Field& field) {
  if (!read) return read.error();
  field = static_cast<Field>(std::move(*read));
  return {};
}

// Everything after the four answers have arrived, in the order the texts are checked.
Result<Job> build_job(const std::array<json, 4>& answers, GatherVariant variant) {
  const bool print = variant == GatherVariant::print;
  auto ms = object_member(answers[0], PAYLOAD);
  if (!ms) return ms.error();
  auto pi = object_member(answers[2], PAYLOAD);
  if (!pi) return pi.error();
  auto ji = object_member(answers[1], PAYLOAD);
  if (!ji) return ji.error();
  auto pinfo = object_member(**pi, PINFO);
  if (!pinfo) return pinfo.error();

  std::optional<std::string> settings_machine;
  if (print) {
    auto settings = current_settings();
    if (!settings) return settings.error();
    settings_machine = settings->settings.machine;
  } else {
    platform::print_out(PROJECT_FOUND_MARK);
  }

  Job job;
  QOR_TRY(take(integer_member(**ji, ROWID), job.jid));
  QOR_TRY(take(today(), job.date));
  QOR_TRY(take(text_member(**ji, NAME), job.job));
  QOR_TRY(take(text_member(**pinfo, PROJECT_BARCODE), job.part));
  // The integer's bits unchanged: a negative count wraps to the large unsigned value.
  QOR_TRY(take(quantity(**ji), job.qty));
  QOR_TRY(take(time_member(**ji, START_AT), job.start));
  QOR_TRY(take(time_member(**ji, STOP_AT), job.stop));
  QOR_TRY(take(text_member(**pinfo, CHECKSUM), job.checksum));
  QOR_TRY(take(text_member(**pinfo, BARCODE), job.chip));
  QOR_TRY(take(text_member(**pinfo, VENDOR), job.vendor));
  if (print) job.vendor = to_upper_full(job.vendor);
  QOR_TRY(take(text_member(**pinfo, DEVICE), job.part_type));
  if (settings_machine) {
    job.machine = std::move(*settings_machine);
  } else {
    QOR_TRY(take(text_member(**ms, HOST), job.machine));
  }
  return job;
}

}  // namespace

boost::asio::awaitable<Result<Job>> gather_job(HttpClient& client, GatherVariant variant,
                                               MachineAddress machine) {
  const bool print = variant == GatherVariant::print;
  const auto& tags = print ? PRINT_TAGS : CONTACT_END_TAGS;
  std::array<json, 4> answers;
  for (std::size_t i = 0; i < MACHINE_QUERIES.size(); ++i) {
    auto answer = co_await machine_query(client, machine, MACHINE_QUERIES[i], tags[i]);
    QOR_CO_TRY(answer);
    if (print || i + 1 == MACHINE_QUERIES.size()) dump(DUMP_LABELS[i], *answer);
    answers[i] = std::move(answer->value);
  }
  co_return build_job(answers, variant);
}

}  // namespace qor
