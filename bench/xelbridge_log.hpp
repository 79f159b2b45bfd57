#pragma once
// Seeded Xelbridge log generators for the benchmarks of the log half. The same seed and size
// give the same bytes on every machine.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace bench_logs {

// What users run: 35% evaluator lines, 3% authentication lines (each opening a connection of one
// of a few hundred users), the rest other traffic. 5% of the statements are distinct because they
// carry literals; the others are drawn Zipf-like from about 5,000 texts, some of which do not
// parse; 1% are SET, SHOW or information_schema statements.
//
// The complex mix is what larger applications run: statements about twice as long, most over
// several lines, with joins, nested paths and aliases; 45% evaluator lines, of which 5.5% are
// distinct, over a pool of 5,000 such texts.
enum class Mix { Realistic, Complex };
void write_realistic_log(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed,
                         Mix mix = Mix::Realistic);

// The older, friendly input: about 1% evaluator lines over 4,000 distinct statements.
void write_uniform_log(const std::filesystem::path& path, std::uint64_t bytes);

// "realistic", "complex" or "uniform"; false for another name.
bool write_log(std::string_view kind, const std::filesystem::path& path, std::uint64_t bytes);

}  // namespace bench_logs
