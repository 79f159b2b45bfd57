// The VantuSQL parser over statements of the kind Xelbridge logs, against the lexer alone on
// the same text: the full parse (tokens, LR driver, the tree built and freed) should keep at
// least 40% of the lexer's throughput. Between the two, the table walk alone shows how much of
// the gap is the automaton itself and how much is building the tree.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vantusql/parser/grammar_tables.hpp"
#include "vantusql/parser/lexer.hpp"
#include "vantusql/parser/parse.hpp"

namespace {

const std::vector<std::string>& corpus() {
    static const std::vector<std::string> statements = {
        "SELECT * FROM `orders`",
        "SELECT `orders`.`_id`, `orders`.`status`, `orders`.`total` FROM `shop`.`orders` "
        "WHERE `orders`.`status` = 'shipped' LIMIT 1000",
        "SELECT `customers`.`name` AS `name`, COUNT(*) AS `n` FROM `customers` "
        "INNER JOIN `orders` ON `customers`.`_id` = `orders`.`customer_id` "
        "GROUP BY `customers`.`name` AGGREGATE COUNT(*) AS `n` ORDER BY `n` DESC LIMIT 10",
        "select c.name, c.address.city from crm.customers c where c.created_at >= "
        "{ts '2024-01-01 00:00:00'} and c.active = true order by c.name",
        "SELECT SUM(`sales`.`amount`) AS `total`, `sales`.`region` FROM `sales` "
        "WHERE `sales`.`year` BETWEEN 2019 AND 2023 AND `sales`.`region` IN ('EU', 'US', 'APAC') "
        "GROUP BY `sales`.`region` AGGREGATE SUM(`sales`.`amount`) AS `total`",
        "SELECT `t`.`a` FROM `db`.`t` WHERE NOT (`t`.`b` IS NULL) AND `t`.`c` LIKE 'abc%'",
        "SELECT CASE WHEN `price` > 100 THEN 'high' WHEN `price` > 10 THEN 'mid' ELSE 'low' END "
        "AS `band`, CAST(`qty` AS DOUBLE) * `price` AS `value` FROM `inventory`",
        "SELECT `items`.`sku`, `items`.`tags` FROM UNWIND(`catalog`.`items` WITH PATH => `tags`, "
        "INDEX => `i`) WHERE `items`.`tags` = 'sale'",
        "SELECT VALUE {'id': `u`.`_id`, 'email': LOWER(`u`.`email`)} FROM `users` `u` "
        "WHERE `u`.`last_login` > CURRENT_TIMESTAMP",
        "SELECT `a`.`x`, `b`.`y` FROM `a` LEFT OUTER JOIN `b` ON `a`.`k` = `b`.`k` "
        "WHERE `a`.`x` <> `b`.`y` OR `a`.`z` IS MISSING",
        "SELECT DISTINCT `city` FROM (SELECT `address`.`city` AS `city` FROM `people`) AS `p` "
        "ORDER BY `city`",
        "SELECT EXTRACT(YEAR FROM `created`) AS `year`, SUBSTRING(`name`, 1, 3) AS `prefix`, "
        "TRIM(BOTH ' ' FROM `code`) AS `code` FROM `products` LIMIT 50 OFFSET 100",
    };
    return statements;
}

std::int64_t corpus_bytes() {
    std::int64_t bytes = 0;
    for (const auto& statement : corpus())
        bytes += static_cast<std::int64_t>(statement.size());
    return bytes;
}

// The baseline: every token of every statement, and nothing else.
void BM_LexerOnly(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& statement : corpus()) {
            vantusql::parser::Lexer lexer(statement);
            std::size_t tokens = 0;
            while (lexer.next().status == vantusql::parser::Lexer::Status::Token)
                ++tokens;
            benchmark::DoNotOptimize(tokens);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_LexerOnly);

// The table walk alone: every token through the LR tables, each shift and each reduction with
// its goto step, as the parser takes them, and no values at all. No parse by these tables can be
// faster than this.
void BM_TableWalkOnly(benchmark::State& state) {
    namespace grammar = vantusql::parser::grammar;
    using vantusql::parser::Lexer;
    std::vector<std::uint16_t> states;
    for (auto _ : state) {
        for (const auto& statement : corpus()) {
            Lexer lexer(statement);
            states.assign(1, 0);
            for (bool at_end = false; !at_end;) {
                const Lexer::Next next = lexer.next();
                at_end = next.status != Lexer::Status::Token;
                const int terminal =
                    at_end ? grammar::TERMINAL_COUNT : grammar::ROW_TERMINAL[next.token.row];
                for (;;) {
                    const std::int16_t action = at_end ? grammar::END_ACTION[states.back()]
                                                       : grammar::action(terminal, states.back());
                    if (action > 0 && !at_end) {
                        states.push_back(static_cast<std::uint16_t>(action - 1));
                        break;
                    }
                    const int production = -action - 1;
                    if (action >= 0 || production == grammar::ACCEPT_PRODUCTION)
                        break;
                    const grammar::ProductionInfo& info = grammar::PRODUCTIONS[production];
                    states.resize(states.size() - info.rhs_length);
                    const grammar::GotoEntry& entry =
                        grammar::GOTO_ENTRIES[grammar::GOTO_BASE[states.back()] + info.lhs];
                    states.push_back(
                        grammar::chain_end(grammar::CHAIN_CLASS[terminal], entry.chain_row));
                }
            }
            if (states.size() != 2)
                state.SkipWithError("a corpus statement is not accepted");
            benchmark::DoNotOptimize(states.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_TableWalkOnly);

// The full parse: the tree is built and then freed.
void BM_ParseQuery(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& statement : corpus()) {
            auto result = vantusql::parser::parse_query(statement);
            if (!result.ok())
                state.SkipWithError("a corpus statement does not parse");
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_ParseQuery);

}  // namespace

BENCHMARK_MAIN();
