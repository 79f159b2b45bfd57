#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vantusql/ast/tests/trees.hpp"
#include "vantusql/ast/visitor.hpp"
#include "vantusql/ast/visitor_ref.hpp"
#include "vantusql/ast/visitors/collections.hpp"
#include "vantusql/ast/visitors/subpath_fields.hpp"
#include "vantusql/parser/parse.hpp"

namespace vantusql::ast {
namespace {

using namespace definitions;
using testing::printed;
using visitors::collections::CollectionVisitor;
using visitors::subpath_fields::SubpathFieldVisitor;

Query parsed(std::string_view statement) {
    auto query = parser::parse_query(statement);
    if (!query.ok())
        ADD_FAILURE() << "does not parse: " << statement;
    return query.ok() ? std::move(query).value()
                      : Query(std::make_unique<SelectQuery>(SelectQuery{}));
}

// A record as "db.coll AS alias", with "-" for an absent part.
std::string record(const CollectionSource& source) {
    return source.database.value_or("-") + "." + source.collection + " AS " +
           source.alias.value_or("-");
}

TEST(CollectionWalk, RecordsEveryCollectionInWalkOrder) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"SELECT 1", {}},
        {"SELECT * FROM db.coll AS c", {"db.coll AS c"}},
        {"SELECT * FROM coll", {"-.coll AS -"}},
        // Select list, then FROM (left side of a join before its right), then the ON
        // condition, then WHERE.
        {"SELECT (SELECT x FROM b) FROM a JOIN c ON a.k IN (SELECT k FROM e) "
         "WHERE y IN (SELECT z FROM d)",
         {"-.b AS -", "-.a AS -", "-.c AS -", "-.e AS -", "-.d AS -"}},
        {"SELECT * FROM a UNION ALL SELECT * FROM a", {"-.a AS -", "-.a AS -"}},
        {"WITH w AS (SELECT * FROM a), v AS (SELECT * FROM b) (SELECT * FROM w)",
         {"-.a AS -", "-.b AS -", "-.w AS -"}},
        {"SELECT * FROM (SELECT * FROM a) AS d", {"-.a AS -"}},
        {"SELECT * FROM [1, (SELECT v FROM a)] AS arr", {"-.a AS -"}},
        {"SELECT * FROM UNWIND(a WITH PATH => b)", {"-.a AS -"}},
        {"SELECT * FROM FLATTEN(x.a y) CROSS JOIN UNWIND(b)", {"x.a AS y", "-.b AS -"}},
        // WHERE, GROUP BY keys and aggregations, HAVING, ORDER BY (through a key's subquery
        // there is none: keys are names), each in turn.
        {"SELECT * FROM t WHERE EXISTS (SELECT 1 FROM w) GROUP BY (SELECT 1 FROM g) "
         "AGGREGATE COUNT((SELECT 1 FROM a)) AS n HAVING 1 = ANY (SELECT 1 FROM h)",
         {"-.t AS -", "-.w AS -", "-.g AS -", "-.a AS -", "-.h AS -"}},
        {"SELECT CASE (SELECT 1 FROM o) WHEN (SELECT 1 FROM w) THEN (SELECT 1 FROM t) "
         "ELSE (SELECT 1 FROM e) END, CAST((SELECT 1 FROM c) AS INT, (SELECT 1 FROM n) ON NULL)",
         {"-.o AS -", "-.w AS -", "-.t AS -", "-.e AS -", "-.c AS -", "-.n AS -"}},
    };
    for (const auto& [statement, expected] : cases) {
        Query query = parsed(statement);
        const std::string before = printed(query);
        CollectionVisitor visitor;
        const Query walked = query.clone().walk(visitor);

        std::vector<std::string> records;
        for (const auto& source : visitor.sources)
            records.push_back(record(source));
        EXPECT_EQ(records, expected) << statement;
        EXPECT_TRUE(testing::tree_equal(walked, query)) << statement;
        EXPECT_EQ(printed(query), before) << statement;
    }
}

std::vector<std::string> joined(const std::vector<std::vector<std::string>>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) {
        std::string text;
        for (const auto& segment : path)
            text += (text.empty() ? "" : ".") + segment;
        out.push_back(text);
    }
    return out;
}

TEST(SubpathFieldWalk, RecordsEachDottedReferenceOnceAsAWhole) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"SELECT a.b.c FROM t", {"a.b.c"}},
        {"SELECT x FROM t", {}},
        {"SELECT t.a, t.a FROM t", {"t.a", "t.a"}},
        {"SELECT a.b FROM t WHERE EXISTS (SELECT u.v FROM u)", {"a.b", "u.v"}},
        // A base that is no name contributes no segment, and nothing inside it is looked at.
        {"SELECT a[0].b, a[b.c].d, ABS(x.y).z, (SELECT p.q FROM t).r", {"b", "d", "z", "r"}},
        {"SELECT t.* FROM t ORDER BY 1", {}},
        {"SELECT * FROM a JOIN b ON a.k = b.k", {"a.k", "b.k"}},
        {"SELECT * FROM UNWIND(t WITH PATH => a.b) CROSS JOIN [c.d] AS arr", {"c.d"}},
        // Clause order: select list, FROM, WHERE, GROUP BY keys, aggregations, HAVING,
        // ORDER BY; a UNION's left side before its right.
        {"SELECT s.s FROM (SELECT d.d FROM t) AS x WHERE w.w GROUP BY g.g AGGREGATE "
         "SUM(a.a) AS n HAVING h.h ORDER BY o.o UNION SELECT r.r",
         {"s.s", "d.d", "w.w", "g.g", "a.a", "h.h", "o.o", "r.r"}},
        {"WITH q AS (SELECT n.m) (SELECT b.c FROM q)", {"n.m", "b.c"}},
    };
    for (const auto& [statement, expected] : cases) {
        const Query query = parsed(statement);
        SubpathFieldVisitor visitor;
        query.walk_ref(visitor);
        EXPECT_EQ(joined(visitor.paths), expected) << statement;
    }
}

// A visitor acts where it overrides a visit: what a by-value visit returns takes the node's
// place, and the walk goes on below it only when the visit walks it.
TEST(Walk, PutsBackWhatVisitsReturnAndGoesOnOnlyBelowWalkedNodes) {
    struct Renamer : visitor::Visitor {
        Expression visit_expression(Expression expression) override {
            if (auto* name = std::get_if<Identifier>(&expression.node))
                name->name += "2";
            return std::move(expression).walk(*this);
        }
        Query visit_query(Query query) override {
            return query_cut ? std::move(query) : std::move(query).walk(*this);
        }
        bool query_cut = false;
    };
    constexpr const char* statement =
        "SELECT a, (SELECT b FROM t WHERE c) FROM u JOIN v ON d WHERE e IN (f, g.h)";

    Renamer renamer;
    EXPECT_EQ(printed(parsed(statement).walk(renamer)),
              "SELECT a2, (SELECT b2 FROM t WHERE c2) FROM u CROSS JOIN v ON d2 WHERE e2 IN "
              "(f2, g2.h)");
    renamer.query_cut = true;
    EXPECT_EQ(printed(parsed(statement).walk(renamer)),
              "SELECT a2, (SELECT b FROM t WHERE c) FROM u CROSS JOIN v ON d2 WHERE e2 IN "
              "(f2, g2.h)");

    // By reference, each node's children come right after it, in the order the visit walked
    // nodes, whichever node that was.
    struct Lister : visitor_ref::VisitorRef {
        void visit_expression(const Expression& expression) override {
            if (const auto* name = std::get_if<Identifier>(&expression.node))
                names.push_back(name->name);
            if (const auto* between = std::get_if<BetweenExpr>(&expression.node)) {
                between->max->walk_ref(*this);  // the bounds' insides, high bound first
                between->min->walk_ref(*this);
                return;
            }
            expression.walk_ref(*this);
        }
        void visit_collection_source(const CollectionSource& source) override {
            names.push_back(source.collection);
        }
        std::vector<std::string> names;
    };
    Lister lister;
    parsed("SELECT a FROM t WHERE x BETWEEN ABS(l1, l2) AND LOG(h1, h2) AND y").walk_ref(lister);
    EXPECT_EQ(lister.names, (std::vector<std::string>{"a", "t", "h1", "h2", "l1", "l2", "y"}));
}

}  // namespace
}  // namespace vantusql::ast
