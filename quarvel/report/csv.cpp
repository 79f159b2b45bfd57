/*
 * Builds the CSV tables of the log result and of the schema model, packs them into one ZIP archive
 * in memory, and writes it through an atomic file. Table quotes every field, writes its header
 * only with the first row, and either keeps its text for take() or hands it to a sink in pieces.
 * The three log tables are built as jobs, each compressed as it grows; each schema table is built
 * whole and added as text. A failure while adding entries is kept, not returned at once, so every
 * progress line is still printed before the build ends.
 */
#include "quarvel/report/csv.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iostream>
#include <set>
#include <vector>

#include "common/utf8.hpp"
#include "quarvel/report/atomic_file.hpp"
#include "quarvel/report/jobs.hpp"
#include "quarvel/report/utils.hpp"
#include "quarvel/report/zip.hpp"

namespace report::csv {
namespace {

void progress(bool verbose, std::string_view line) {
    if (verbose)
        std::cout << line << '\n';
}

// Each list is optional and an absent one adds no rows; array datasource rows leave Field empty so
// that every row has the header's six cells.
void complex_types(const log_parser::LogParseResult& log, Table& table) {
    if (log.subpath_fields) {
        for (const auto& row : *log.subpath_fields) {
            table.row({"Document Field", row.field.database, row.field.collection, row.field.field,
                       fmt::to_string(row.access_count), format_display(row.last_access)});
        }
    }
    if (log.array_datasources) {
        for (const auto& row : *log.array_datasources) {
            table.row({"Array Datasource", row.database, row.collection, "",
                       fmt::to_string(row.access_count), format_display(row.last_access)});
        }
    }
}

void collections(const log_parser::LogParseResult& log, Table& table) {
    if (log.collections) {
        for (const auto& row : *log.collections) {
            table.row({row.database, row.collection, fmt::to_string(row.access_count),
                       format_display(row.last_access)});
        }
    }
}

// An invalid query without a parse error still gets the text "ParseError: " followed by nothing.
void queries(const log_parser::LogParseResult& log, Table& table) {
    if (log.valid_queries) {
        for (const auto& e : *log.valid_queries) {
            table.row({"Valid", format_display(e.timestamp), fmt::to_string(e.count), e.query, ""});
        }
    }
    if (log.invalid_queries) {
        for (const auto& e : *log.invalid_queries) {
            table.row({"Invalid", format_display(e.timestamp), fmt::to_string(e.count), e.query,
                       "ParseError: " + e.parse_error.value_or(std::string())});
        }
    }
}

// A table written by `fill` and compressed as it grows, so that its text is never held whole.
template <class Fill>
common::Fallible<zip::DeflatedEntry> deflated_table(std::initializer_list<std::string_view> header,
                                                    Fill fill) {
    // `written` keeps the first compressor failure; once it holds one, later pieces are dropped
    // rather than written after the failure.
    zip::EntryCompressor compressor;
    common::Fallible<void> written;
    Table table(header, [&](std::string_view piece) {
        if (written.ok())
            written = compressor.write(piece);
    });
    fill(table);
    // Without this flush, the last piece (under 256 KiB) would never reach the compressor.
    table.flush();
    QV_TRY(std::move(written));
    return std::move(compressor).finish();
}

// Built without a sink, so take() returns the whole text; one row per collection, and its cells
// are counts of the analysis lists.
std::string schema_rows(const schema::DatabaseAnalysis& database) {
    Table table({"Collection Name", "Arrays", "Arrays of Arrays", "Documents",
                 "Arrays of Documents", "Unstable", "Multiple Types"});
    for (const auto& c : database.collections) {
        table.row({c.collection_name, fmt::to_string(c.arrays.size()),
                   fmt::to_string(c.arrays_of_arrays.size()), fmt::to_string(c.documents.size()),
                   fmt::to_string(c.arrays_of_documents.size()),
                   fmt::to_string(c.unstable_fields.size()),
                   fmt::to_string(c.multiple_types.size())});
    }
    return std::move(table).take();
}

}  // namespace

template <class Fields>
void Table::record(const Fields& fields, bool guard) {
    bool first = true;
    for (std::string_view field : fields) {
        if (!first)
            text_ += ',';
        first = false;
        text_ += '"';
        // The tab goes inside the opening quote, before the cell's own text; header cells are
        // written with `guard` false and never get it.
        if (guard && utils::reads_as_formula(field))
            text_ += '\t';
        // A quote is doubled; the runs between quotes go in whole.
        for (std::size_t quote; (quote = field.find('"')) != std::string_view::npos;) {
            text_.append(field.data(), quote + 1);
            text_ += '"';
            field.remove_prefix(quote + 1);
        }
        text_ += field;
        text_ += '"';
    }
    text_ += '\n';
}

void Table::row(std::initializer_list<std::string_view> fields) {
    if (!started_)
        record(header_, false);
    started_ = true;
    record(fields, true);
    // With a sink, the held text stays near one piece plus one record; without one, it all stays
    // for take().
    constexpr std::size_t PIECE = 256 * 1024;
    if (sink_ && text_.size() >= PIECE)
        flush();
}

void Table::flush() {
    if (sink_)
        sink_(text_);
    // The text is cleared even without a sink, so flush() on such a table discards what take()
    // would have returned.
    text_.clear();
}

common::Fallible<Archive> build_archive(const std::filesystem::path& folder, std::string_view date,
                                        const log_parser::LogParseResult* log,
                                        const schema::SchemaAnalysis* schema,
                                        const std::function<void(std::string)>& progress) {
    Archive archive;
    // The checked path, not `folder` as given, is kept and later used for writing.
    archive.folder = QV_TRY(utils::validate_directory_path(folder));
    archive.name =
        QV_TRY(utils::sanitize_filename(fmt::format("Cirro_SQL_Zazozured_{}.zip", date)));

    // Entries are stamped with the time the build starts.
    zip::ZipWriter writer(std::time(nullptr));
    // A failure is reported once every table has been announced.
    common::Fallible<void> added;
    if (log != nullptr) {
        // The three tables are written and compressed at once, each on a core of its own.
        Jobs<common::Fallible<zip::DeflatedEntry>> tables;
        progress("Writing Complex Types CSV report");
        tables.submit([log] {
            return deflated_table(
                {"Type", "Database", "Collection", "Field", "Access Count", "Last Accessed"},
                [log](Table& table) { complex_types(*log, table); });
        });
        progress("Writing Collections CSV report");
        tables.submit([log] {
            return deflated_table({"Database", "Collection", "Access Count", "Last Accessed"},
                                  [log](Table& table) { collections(*log, table); });
        });
        progress("Writing Queries CSV report");
        tables.submit([log] {
            return deflated_table({"Status", "Timestamp", "Count", "Query", "Error"},
                                  [log](Table& table) { queries(*log, table); });
        });
        for (std::string_view base : {"ComplexType", "Collection", "Query"}) {
            // A failure of the job itself ends the build here; a failed table only sets `added`,
            // and the remaining tables are still taken.
            common::Fallible<zip::DeflatedEntry> entry = QV_TRY(tables.take());
            // Only the first failure is kept; entries taken after it are not added.
            if (added.ok())
                added = entry.ok()
                            ? writer.add_deflated(fmt::format("{}_{}.csv", base, date), *entry)
                            : common::Fallible<void>(common::err(std::move(entry).error()));
        }
    }
    if (schema != nullptr) {
        // Stems are given out over every database of the model, as the pages' are; a database
        // with nothing sampled (its collections could not be listed, or every namespace of it
        // failed) has no entry.
        std::set<std::string> names;
        for (const auto& [name, database] : schema->databases)
            names.insert(name);
        const auto stems = QV_TRY(utils::database_stems(names));
        for (const auto& [name, database] : schema->databases) {
            // These are the databases described as having no entry: no archive file is written for
            // them, though their names still received stems above.
            if (database.listing_failure ||
                (database.collections.empty() && !database.failed_namespaces.empty()))
                continue;
            progress(fmt::format("Writing schema for {} to Schema CSV report",
                                 utils::terminal_text(name)));
            if (added.ok())
                added = writer.add(fmt::format("{}_schema_{}.csv", stems.at(name), date),
                                   schema_rows(database));
        }
    }
    // Printed even when `added` holds a failure, which is returned on the next line.
    progress(fmt::format("Writing CSV report to {}", common::path_to_utf8_lossy(archive.folder)));
    QV_TRY(std::move(added));
    archive.bytes = QV_TRY(std::move(writer).finish());
    return archive;
}

// The file is flushed to disk but keeps its temporary name; the caller's commit() only renames it,
// and dropping the returned file removes it.
common::Fallible<utils::AtomicFile> stage_archive(const Archive& archive) {
    utils::AtomicFile file = QV_TRY(utils::AtomicFile::create(archive.folder, archive.name));
    QV_TRY(file.write(archive.bytes));
    QV_TRY(file.sync());
    return file;
}

common::Fallible<void> write_archive(const Archive& archive) {
    return utils::write_file(archive.folder, archive.name, archive.bytes);
}

common::Fallible<void> generate_csv(const std::filesystem::path& folder, std::string_view date,
                                    const log_parser::LogParseResult* log,
                                    const schema::SchemaAnalysis* schema, bool verbose) {
    // The whole archive is made in memory before anything is written, so a failed build leaves
    // nothing in the folder.
    const Archive archive = QV_TRY(build_archive(
        folder, date, log, schema, [verbose](std::string line) { progress(verbose, line); }));
    return write_archive(archive);
}

}  // namespace report::csv
