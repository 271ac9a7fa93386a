// The home page, the whole route (its store reads and the page), with a million stored jobs
// against ten, in turns within one run. No statement may scan the table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "console/http.h"
#include "console/pages.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using qor::bench::profile_folder;
using qor::bench::use_profile;

fs::path jobs_profile(std::int64_t rows) {
  const fs::path folder = profile_folder("pages-" + std::to_string(rows));
  qor::bench::fresh_profile(folder);
  if (!qor::bench::seed_jobs(rows)) std::exit(1);
  return folder;
}

void BM_HomeAtMillionAgainstTen(benchmark::State& state) {
  const fs::path million = jobs_profile(1'000'000);
  const fs::path ten = jobs_profile(10);
  qor::console::Request request;
  request.method = "GET";
  request.path = "/";
  auto home = [&](const fs::path& folder) {
    use_profile(folder);
    auto page = qor::console::home(request);
    if (!page || page->status != 200) std::abort();
    benchmark::DoNotOptimize(page->body.data());
  };
  qor::bench::paired(
      state, [&] { home(million); }, [&] { home(ten); });
  fs::remove_all(million);
  fs::remove_all(ten);
}

BENCHMARK(BM_HomeAtMillionAgainstTen)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
