#pragma once
// The CSV archive: one ZIP file of CSV tables beside the pages.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "quarvel/report/atomic_file.hpp"
#include "quarvel/report/log_parser.hpp"
#include "quarvel/report/schema.hpp"

namespace report::csv {

// One CSV text: every field quoted, every record ending in a line feed, the header written once
// before the first data row (a table without rows is empty). Data cells that a spreadsheet would
// read as a formula are guarded as utils::neutralize_formula does.
class Table {
  public:
    explicit Table(std::initializer_list<std::string_view> header)
        : header_(header.begin(), header.end()) {}
    // A table whose text goes to `sink` in pieces as it grows (the rest at flush()), rather than
    // being kept whole.
    Table(std::initializer_list<std::string_view> header,
          std::function<void(std::string_view)> sink)
        : header_(header.begin(), header.end()), sink_(std::move(sink)) {}

    void row(std::initializer_list<std::string_view> fields);
    std::string take() && { return std::move(text_); }
    void flush();

  private:
    // `guard` puts a tab before a cell that a spreadsheet would read as a formula.
    template <class Fields>
    void record(const Fields& fields, bool guard);

    std::vector<std::string> header_;
    std::string text_;
    bool started_ = false;  // the header is written
    std::function<void(std::string_view)> sink_;
};

// The archive of the log result and of the schema model, made in memory: the folder as its check
// returned it, the archive's file name and its bytes.
struct Archive {
    std::filesystem::path folder;
    std::string name;
    std::string bytes;
};

// Makes the archive that generate_csv writes; `progress` is given the progress lines in order.
common::Fallible<Archive> build_archive(const std::filesystem::path& folder, std::string_view date,
                                        const log_parser::LogParseResult* log,
                                        const schema::SchemaAnalysis* schema,
                                        const std::function<void(std::string)>& progress);
// Writes a made archive under a temporary name in its folder and flushes it to disk; the file
// takes its name at commit().
common::Fallible<utils::AtomicFile> stage_archive(const Archive& archive);
// Writes a made archive into its folder.
common::Fallible<void> write_archive(const Archive& archive);

// Writes the archive of the log result and of the schema model into `folder`. `date` is the run
// date ("%m-%d-%Y_%H%M"); `verbose` prints one line per table.
common::Fallible<void> generate_csv(const std::filesystem::path& folder, std::string_view date,
                                    const log_parser::LogParseResult* log,
                                    const schema::SchemaAnalysis* schema, bool verbose);

}  // namespace report::csv
