/*
 * Wraps the VantuSQL parser and two of its tree visitors behind ParsedQuery. Tree is defined only
 * here, so the header needs none of the parser's types. subpath_fields only reads the tree, while
 * collections consumes it through a by-value walk and stores the rebuilt tree back.
 */
#include "quarvel/report/sql.hpp"

#include "vantusql/ast/visitors/collections.hpp"
#include "vantusql/ast/visitors/subpath_fields.hpp"
#include "vantusql/parser/parse.hpp"

namespace report::sql {

struct Tree {
    vantusql::ast::definitions::Query query;
};

// Defined here, where Tree is complete, since destroying a unique_ptr needs the full type.
ParsedQuery::ParsedQuery(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
ParsedQuery::ParsedQuery(ParsedQuery&&) noexcept = default;
ParsedQuery& ParsedQuery::operator=(ParsedQuery&&) noexcept = default;
ParsedQuery::~ParsedQuery() = default;

std::variant<ParsedQuery, std::string> parse(std::string_view text) {
    auto result = vantusql::parser::parse_query(text);
    if (result)
        return ParsedQuery(std::make_unique<Tree>(Tree{std::move(result).value()}));
    // An error without a user message becomes "", which is still the error alternative.
    return result.error().user_message().value_or("");
}

std::vector<std::vector<std::string>> subpath_fields(const ParsedQuery& query) {
    // This walk only reads the tree, so it needs no copy of its own.
    vantusql::ast::visitors::subpath_fields::SubpathFieldVisitor visitor;
    query.tree().query.walk_ref(visitor);
    return std::move(visitor.paths);
}

std::vector<CollectionSource> collections(ParsedQuery& query) {
    vantusql::ast::visitors::collections::CollectionVisitor visitor;
    Tree& tree = query.tree();
    // walk takes the query by value and returns it rebuilt; assigning it back keeps the
    // ParsedQuery usable.
    tree.query = std::move(tree.query).walk(visitor);
    std::vector<CollectionSource> sources;
    sources.reserve(visitor.sources.size());
    for (auto& s : visitor.sources) {
        sources.push_back({std::move(s.collection), std::move(s.database), std::move(s.alias)});
    }
    return sources;
}

}  // namespace report::sql
