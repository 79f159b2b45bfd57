#pragma once
// The log analysis' one door to the VantuSQL parser: parsing a statement, the user message of a
// parse error and the two walks over its tree.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace report::sql {

struct Tree;

// An owned syntax tree of one statement.
class ParsedQuery {
  public:
    explicit ParsedQuery(std::unique_ptr<Tree> tree);
    ParsedQuery(ParsedQuery&&) noexcept;
    ParsedQuery& operator=(ParsedQuery&&) noexcept;
    ~ParsedQuery();

    const Tree& tree() const { return *tree_; }
    Tree& tree() { return *tree_; }

  private:
    std::unique_ptr<Tree> tree_;
};

// A collection that a statement reads.
struct CollectionSource {
    std::string collection;
    std::optional<std::string> database;
    std::optional<std::string> alias;
};

// The tree, or the parse error's user message ("" when the error has none).
std::variant<ParsedQuery, std::string> parse(std::string_view text);

// Every dotted field reference of the statement, as its segments.
std::vector<std::vector<std::string>> subpath_fields(const ParsedQuery& query);

// Every collection datasource of the statement, in the order met, repeats included. The walk
// takes the tree apart and puts it back whole.
std::vector<CollectionSource> collections(ParsedQuery& query);

}  // namespace report::sql
