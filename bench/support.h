// What the benchmark programs share: profile folders of their own, a store filled in bulk, and
// measuring two pieces of work in turns so that a busy machine falls on both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace qor::bench {

// A profile folder for one case, in memory where possible so that the disk's flushes do not
// drown what is measured.
std::filesystem::path profile_folder(const std::string& name);
// Points HOME, and so the store, at the folder.
void use_profile(const std::filesystem::path& folder);
// An emptied folder holding freshly created tables; HOME points at it.
void fresh_profile(const std::filesystem::path& folder);

// Appends `rows` copies of the sample job to the store under HOME in one transaction, straight
// through SQLite rather than one store operation per row. Returns false with a message on
// standard error when SQLite refuses.
bool seed_jobs(std::int64_t rows);

// Runs `measured` and `against` in turns, `batch` calls of each per sample, and records the
// median of each and the ratio measured / against as counters "measured_ns", "against_ns" and
// "ratio".
void paired(benchmark::State& state, const std::function<void()>& measured,
            const std::function<void()>& against, int batch = 1);

}  // namespace qor::bench
