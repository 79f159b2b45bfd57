#pragma once
// The guards that every report writer goes through: the allowed output root, the folder check,
// the file-name cleaner and the CSV formula guard; and the helpers shared by the writers.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace report::utils {

// The canonical current working directory, taken once per process on first use.
common::Fallible<std::filesystem::path> ALLOW_ROOT();

// Checks that an existing folder lies, once canonicalised, under ALLOW_ROOT and returns the
// given path unchanged.
common::Fallible<std::filesystem::path> validate_directory_path(const std::filesystem::path& path);

// The same check for a folder that is about to be created: its existing part is canonicalised and
// the rest resolved as the folders will be made. Nothing is created.
common::Fallible<std::filesystem::path> validate_planned_directory(
    const std::filesystem::path& path);

// Cleans a file name made from report data: no separators, no control characters.
common::Fallible<std::string> sanitize_filename(std::string_view name);

// File names made from report data that stay distinct: two names that clean alike (such as
// "a/b" and "ab") must not overwrite each other's file.
class DistinctFileNames {
  public:
    // The cleaned `stem` followed by `suffix`; when an earlier call gave out that name already,
    // "_2", "_3", ... is put between the stem and the suffix until the name is new.
    common::Fallible<std::string> claim(std::string_view stem, std::string_view suffix);

  private:
    std::set<std::string, std::less<>> taken_;
};

// The file stem of each database, given out in byte order of the names: a database's page and
// its archive entries are named from this one stem, so that they never describe two different
// databases whose names clean alike.
common::Fallible<std::map<std::string, std::string>> database_stems(
    const std::set<std::string>& databases);

// Whether a spreadsheet would read a CSV cell with this text as a formula.
bool reads_as_formula(std::string_view text);

// Guards a CSV cell that a spreadsheet would read as a formula.
std::string neutralize_formula(std::string text);

// The regular files directly inside `folder` (symbolic links followed), in listing order. Each
// is `folder` joined with the entry's name.
common::Fallible<std::vector<std::filesystem::path>> regular_files(
    const std::filesystem::path& folder);

// An operating-system error from an errno value.
common::Error os_error(int code);

// Text from data made safe for the terminal: control characters are shown escaped.
std::string terminal_text(std::string_view text);

}  // namespace report::utils
