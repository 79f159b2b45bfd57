/*
 * Guards the folders and file names that report writers use, and cleans text taken from data.
 * Output folders are resolved to canonical form and accepted only when they lie under the
 * canonical working directory that ALLOW_ROOT fixes on its first call. File names lose their
 * separators and control bytes, and DistinctFileNames keeps the names it gives out apart by adding
 * a counter. The other helpers guard CSV cells against being read as formulas, list a folder's
 * regular files and escape control characters for the terminal.
 */
#include "quarvel/report/utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace report::utils {
namespace fs = std::filesystem;

namespace {

common::Error canonicalize_error(const fs::path& path, const std::error_code& ec) {
    return common::Error(
        fmt::format("Failed to canonicalize path {}: {}", common::quote_path(path), ec.message()));
}

// Compares component by component, so that a sibling "outside" of a root "out" is refused.
bool lies_under(const fs::path& canonical, const fs::path& root) {
    // If the path has fewer components than root, the walk stops early and leaves root_end short
    // of root.end(), so /srv is refused under a root of /srv/out.
    auto [root_end, path_end] =
        std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
    return root_end == root.end();
}

common::Fallible<fs::path> check_under_root(const fs::path& given, const fs::path& canonical) {
    // When the working directory could not be resolved, that failure becomes the failure of this
    // check.
    const fs::path& root = QV_TRY(ALLOW_ROOT());
    if (!lies_under(canonical, root)) {
        return common::err(common::Error(
            fmt::format("{} is outside of allowed directory", common::quote_path(given))));
    }
    // The caller gets back its own path, not the canonical one, so messages and later joins keep
    // the form it wrote.
    return given;
}

}  // namespace

common::Fallible<fs::path> ALLOW_ROOT() {
    // The lambda runs once per process, as a local static does. Its result, a failure included, is
    // returned by every later call, so changing the working directory afterwards does not move the
    // root.
    static const common::Fallible<fs::path> root = []() -> common::Fallible<fs::path> {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec)
            return common::err(common::Error("cannot get cwd"));
        fs::path canonical = fs::canonical(cwd, ec);
        if (ec)
            return common::err(common::Error("cannot canonicalise cwd"));
        return canonical;
    }();
    return root;
}

common::Fallible<fs::path> validate_directory_path(const fs::path& path) {
    std::error_code ec;
    // canonical fails for a path that does not exist, so only existing folders pass; folders not
    // yet made go through validate_planned_directory.
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return common::err(canonicalize_error(path, ec));
    return check_under_root(path, canonical);
}

common::Fallible<fs::path> validate_planned_directory(const fs::path& path) {
    std::error_code ec;
    // Making the path absolute first anchors a relative path at the current directory.
    fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return common::err(canonicalize_error(path, ec));
    // Folders made below the existing part are real folders, so ".." among them climbs
    // lexically, as weakly_canonical resolves it.
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec)
        return common::err(canonicalize_error(path, ec));
    return check_under_root(path, canonical);
}

common::Fallible<std::string> sanitize_filename(std::string_view name) {
    if (name.empty())
        return common::err(common::Error("Invalid filename: empty input"));
    if (name.front() == '/') {
        return common::err(common::Error("Invalid filename: absolute paths not allowed"));
    }
    // Any two dots in a row are refused, not only a ".." component, so "v1..2.csv" fails too.
    if (name.find("..") != std::string_view::npos) {
        return common::err(common::Error("Invalid filename: path traversal '..' not allowed"));
    }
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // These bytes are dropped, not replaced: "a/b" becomes "ab", and "a\b" does too.
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            continue;
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                // Skipping the second byte drops the whole two-byte character; a C2 followed by
                // any other byte is kept as it is.
                ++i;
                continue;
            }
        }
        out += name[i];
    }
    // For example, "\x01\x02" cleans to nothing and is refused.
    if (out.empty()) {
        return common::err(common::Error("Invalid filename: contains only invalid characters"));
    }
    return out;
}

common::Fallible<std::string> DistinctFileNames::claim(std::string_view stem,
                                                       std::string_view suffix) {
    std::string name = QV_TRY(sanitize_filename(fmt::format("{}{}", stem, suffix)));
    // Each candidate is cleaned again because the stem may hold dropped characters: once "ab" is
    // given out, claiming "a/b" tries "a/b_2", which cleans to "ab_2".
    for (unsigned n = 2; taken_.contains(name); ++n)
        name = QV_TRY(sanitize_filename(fmt::format("{}_{}{}", stem, n, suffix)));
    taken_.insert(name);
    return name;
}

common::Fallible<std::map<std::string, std::string>> database_stems(
    const std::set<std::string>& databases) {
    DistinctFileNames distinct;
    std::map<std::string, std::string> stems;
    // The set is walked in byte order, so the earlier name gets the plain stem: '/' sorts below
    // 'b', so "a/b" gets "ab" and "ab" then gets "ab_2".
    for (const std::string& database : databases)
        stems.emplace(database, QV_TRY(distinct.claim(database, "")));
    return stems;
}

bool reads_as_formula(std::string_view text) {
    // A leading =, +, -, @, tab or carriage return counts; an empty cell never does.
    return !text.empty() &&
           std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

std::string neutralize_formula(std::string text) {
    // The guard is a leading tab: "=1+1" becomes "\t=1+1". Text that already starts with a tab
    // also matches and gets a second one.
    return reads_as_formula(text) ? "\t" + text : text;
}

common::Fallible<std::vector<fs::path>> regular_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return common::err(common::Error::from_os(ec));
    std::vector<fs::path> found;
    // On a failed increment the iterator reaches the end, and ec is checked after the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // The entry's name keeps its bytes for opening; its text form names it in reports.
        fs::path entry = folder / it->path().filename();
        std::error_code entry_ec;
        // fs::status follows symbolic links, so a link to a regular file is listed; an entry whose
        // status cannot be read is skipped instead of failing the listing.
        if (fs::is_regular_file(fs::status(entry, entry_ec)) && !entry_ec)
            found.push_back(std::move(entry));
    }
    if (ec)
        return common::err(common::Error::from_os(ec));
    return found;
}

common::Error os_error(int code) {
    // generic_category reads the code as an errno value.
    return common::Error::from_os(std::error_code(code, std::generic_category()));
}

std::string terminal_text(std::string_view text) {
    // Escaping works on the lossy UTF-8 form, so multi-byte characters other than C1 controls pass
    // through byte for byte.
    std::string valid = common::from_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        unsigned code = c;
        // In well-formed UTF-8 the byte after C2 is 80 to BF, so this test picks out C2 80 to C2
        // 9F, whose second byte equals the code point.
        if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            code = static_cast<unsigned char>(valid[++i]);  // a C1 control
        } else if (c >= 0x20 && c != 0x7F) {
            out += valid[i];
            continue;
        }
        switch (code) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += fmt::format("\\u{{{:x}}}", code);
        }
    }
    return out;
}

}  // namespace report::utils
