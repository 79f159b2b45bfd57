#pragma once
// The log analysis: scanning Xelbridge logs for the statements they evaluated, the table of
// distinct statements, and the collections and dotted fields that the valid ones use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/large_buffer.hpp"
#include "quarvel/report/datetime.hpp"

namespace report::log_parser {

enum class QueryKind : std::uint8_t { Select = 0, Set = 1, Show = 2 };

// One distinct statement. Its texts are views of texts that the result holds (LogParseResult::
// texts): an entry is read while its result lives.
struct LogEntry {
    std::string_view query;
    std::vector<std::string_view> users;  // distinct, in order of first appearance; "" for no user
    // Set when the SQL dialect parser rejected the statement: the error's user message, empty when
    // the error has none.
    std::optional<std::string> parse_error;
    NaiveDateTime timestamp;  // of the first sighting
    std::uint32_t count = 0;
    QueryKind kind = QueryKind::Select;
    NaiveDateTime last_seen;  // the latest time stamp of any sighting

    bool is_parsed() const { return !parse_error; }
};

struct LogFile {
    std::string name;
    NaiveDateTime first_timestamp;
    NaiveDateTime last_timestamp;

    bool operator==(const LogFile&) const = default;
};

struct SubpathField {
    std::string database;
    std::string collection;
    std::string field;

    bool operator==(const SubpathField&) const = default;
};

struct CollectionRow {
    std::string database;
    std::string collection;
    std::uint32_t access_count = 0;
    NaiveDateTime last_access;

    bool operator==(const CollectionRow&) const = default;
};

struct FieldRow {
    SubpathField field;
    std::uint32_t access_count = 0;
    NaiveDateTime last_access;

    bool operator==(const FieldRow&) const = default;
};

struct LogParseResult {
    std::optional<std::vector<LogEntry>> valid_queries;
    std::optional<std::vector<LogEntry>> invalid_queries;
    std::optional<std::vector<LogEntry>> unsupported_queries;
    std::optional<std::vector<CollectionRow>> collections;
    std::optional<std::vector<FieldRow>> subpath_fields;
    std::optional<std::vector<CollectionRow>> array_datasources;
    std::optional<std::vector<LogFile>> log_files;
    // How many files the scan was given, those without time stamps or skipped included.
    std::size_t files_read = 0;
    // Where the statements and user names of the entries are kept, each text once.
    std::vector<common::TextArena> texts;
};

// Turns the --input path into the file list and scans it; an absent input gives no result.
common::Fallible<std::optional<LogParseResult>> handle_logs(std::optional<std::string> input,
                                                            bool quiet);

// Scans the files in order and classifies what they logged. Each file is named in the result by
// its path as text.
common::Fallible<LogParseResult> process_logs(const std::vector<std::filesystem::path>& files,
                                              bool quiet);

// Undoes the log's escapes of line breaks and tabs and drops one trailing ';'.
std::string clean_query(std::string_view text);

}  // namespace report::log_parser
