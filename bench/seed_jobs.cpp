// Fills the store under HOME for the console's load run: seed_jobs COUNT appends COUNT jobs in
// one transaction. A store without settings gets settings that point every peer at loopback,
// so nothing the console does under load leaves this computer.
#include <charconv>
#include <cstdio>
#include <cstring>

#include "store/store.h"
#include "support.h"

int main(int argc, char** argv) {
  std::int64_t rows = -1;
  if (argc == 2) {
    const char* end = argv[1] + std::strlen(argv[1]);
    auto [rest, ec] = std::from_chars(argv[1], end, rows);
    if (ec != std::errc() || rest != end) rows = -1;
  }
  if (rows < 0) {
    std::fprintf(stderr, "usage: seed_jobs COUNT (the store under HOME gets COUNT more jobs)\n");
    return 2;
  }
  if (auto created = qor::create_tables(); !created) {
    std::fprintf(stderr, "cannot create the tables: %s\n", created.message().c_str());
    return 1;
  }
  auto newest = qor::max_settings_id();
  if (!newest) {
    std::fprintf(stderr, "cannot read the settings: %s\n", newest.message().c_str());
    return 1;
  }
  if (*newest == 0) {
    qor::Settings loopback;
    loopback.printer_host = "127.0.0.1";
    loopback.printer_port = 9;
    loopback.laser_host = "127.0.0.1";
    loopback.laser_port = 9;
    if (auto stored = qor::insert_settings("127.0.0.1", loopback); !stored) {
      std::fprintf(stderr, "cannot store the settings: %s\n", stored.message().c_str());
      return 1;
    }
  }
  return qor::bench::seed_jobs(rows) ? 0 : 1;
}
