#pragma once
// The HTML report pages: the shared page frame, the index page and the page writer.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "quarvel/report/log_parser.hpp"
#include "quarvel/report/schema.hpp"

namespace report::utils {
class AtomicFile;
}

namespace report::html {

// The text of a page, written in order: kept whole, or handed on to a file in large pieces, so
// that a large page is never held in memory at once nor copied from part to part.
class PageWriter {
  public:
    PageWriter() = default;  // keeps the whole text
    explicit PageWriter(utils::AtomicFile& file) : file_(&file) {}

    void append(std::string_view text) {
        buffer_ += text;
        if (file_ != nullptr && buffer_.size() >= FLUSH_SIZE)
            flush();
    }
    // The text as escape() gives it.
    void append_escaped(std::string_view text);
    template <class... Args>
    void format(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
        if (file_ != nullptr && buffer_.size() >= FLUSH_SIZE)
            flush();
    }

    // The text written (without a file).
    std::string take() && { return std::move(buffer_); }
    // Writes what is left to the file; the first failure of any write.
    common::Fallible<void> finish();

  private:
    static constexpr std::size_t FLUSH_SIZE = 256 * 1024;

    void flush();

    std::string buffer_;
    utils::AtomicFile* file_ = nullptr;
    common::Fallible<void> written_;
};

// The title of the report pages and of the index page.
inline constexpr std::string_view REPORT_TITLE = "Cirro SQL Transition Zazozured Report";

// The documentation pages that the tab texts link to.
enum class Topic { Flatten, Unwind, Cast, SchemaDesign };

// "&", "<", ">", '"' and "'" as character references; everything else as it is.
std::string escape(std::string_view text);

// One row of a label and a value (the value is placed as given).
std::string label_value_row(std::string_view label, std::string_view value);
// The same row written out, its value escaped.
void write_label_value_row(PageWriter& out, std::string_view label, std::string_view value);

// A link that opens a documentation page in a new tab.
std::string doc_link(Topic topic, std::string_view label);

// The block with the logo and the title.
std::string get_vantudb_icon_html(std::string_view title);

// The text of a whole report page.
std::string generate_html_elements(const log_parser::LogParseResult* log,
                                   const schema::SchemaAnalysis* schema, std::string_view title);
void write_html_elements(PageWriter& out, const log_parser::LogParseResult* log,
                         const schema::SchemaAnalysis* schema, std::string_view title);

// Writes "<name>.html" into `folder`.
common::Fallible<void> generate_html(const std::filesystem::path& folder,
                                     const log_parser::LogParseResult* log,
                                     const schema::SchemaAnalysis* schema, bool show_progress,
                                     std::string_view name, std::string_view title);

// The regular ".html" files directly inside `folder`, in listing order.
common::Fallible<std::vector<std::filesystem::path>> find_html_files(
    const std::filesystem::path& folder);

// Writes "index.html" into the output folder, linking the pages of its report folders.
common::Fallible<void> generate_index_html(const std::filesystem::path& folder);

}  // namespace report::html
