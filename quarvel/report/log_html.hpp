#pragma once
// The four tabs of the log analysis page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/report/log_parser.hpp"

namespace report::html {
class PageWriter;
}

namespace report::html::log_html {

// One block of the Queries tab ("Valid", "Invalid" or "Unsupported").
std::string process_query_html(std::string_view title,
                               const std::optional<std::vector<log_parser::LogEntry>>& entries);

// Each tab as text, or written out in order: the larger tabs are written straight to the page.
std::string queries_tab(const log_parser::LogParseResult& log);
std::string collections_tab(const log_parser::LogParseResult& log);
std::string complex_types_tab(const log_parser::LogParseResult& log);
std::string process_summary_html(const log_parser::LogParseResult& log);
void write_queries_tab(PageWriter& out, const log_parser::LogParseResult& log);
void write_collections_tab(PageWriter& out, const log_parser::LogParseResult& log);
void write_complex_types_tab(PageWriter& out, const log_parser::LogParseResult& log);

}  // namespace report::html::log_html
