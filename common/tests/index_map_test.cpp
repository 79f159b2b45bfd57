/*
 * Checks common::IndexMap, a map that keeps insertion order. insert updates a key in place, while
 * insert_move_to_end moves it to the end. Lookup, erase, index_of, equality and printing are
 * checked, with equality sensitive to order. A randomized run then compares the map, step by step,
 * against a plain vector of entries.
 */
#include "common/index_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/debug.hpp"

namespace {

using Map = common::IndexMap<std::string, int>;

// Collecting the iteration into a vector makes each comparison check order as well as content.
std::vector<std::pair<std::string, int>> entries(const Map& m) {
    return {m.begin(), m.end()};
}

TEST(IndexMap, InsertKeepsTheFirstPositionAndReplacesTheValue) {
    Map m;
    // insert returns the previous value, or nullopt for a new key.
    EXPECT_EQ(m.insert("a", 1), std::nullopt);
    EXPECT_EQ(m.insert("b", 2), std::nullopt);
    EXPECT_EQ(m.insert("a", 3), 1);
    EXPECT_EQ(entries(m), (std::vector<std::pair<std::string, int>>{{"a", 3}, {"b", 2}}));

    // The replace-and-move rule: a repeated key moves to the end with its latest value.
    Map moved;
    moved.insert_move_to_end("a", 1);
    moved.insert_move_to_end("b", 2);
    EXPECT_EQ(moved.insert_move_to_end("a", 3), 1);
    EXPECT_EQ(entries(moved), (std::vector<std::pair<std::string, int>>{{"b", 2}, {"a", 3}}));
}

TEST(IndexMap, LookupEraseAndOrderSensitiveEquality) {
    Map m;
    for (const char* k : {"x", "y", "z"})
        m.insert(k, static_cast<int>(k[0]));
    EXPECT_TRUE(m.contains(std::string_view("y")));
    EXPECT_FALSE(m.contains("w"));
    ASSERT_NE(m.get("z"), nullptr);
    EXPECT_EQ(*m.get("z"), 'z');
    EXPECT_EQ(m.find("y")->first, "y");
    EXPECT_TRUE(std::as_const(m).find("w") == std::as_const(m).end());
    // index_of is the position in iteration order, counted from zero.
    EXPECT_EQ(m.index_of("z"), 2u);

    // erase returns the removed value, and the remaining keys keep their relative order.
    EXPECT_EQ(m.erase("y"), 'y');
    EXPECT_EQ(m.erase("y"), std::nullopt);
    EXPECT_EQ(entries(m), (std::vector<std::pair<std::string, int>>{{"x", 'x'}, {"z", 'z'}}));

    Map same;
    same.insert("x", 'x');
    same.insert("z", 'z');
    Map reversed;
    reversed.insert("z", 'z');
    reversed.insert("x", 'x');
    EXPECT_EQ(m, same);
    EXPECT_NE(m, reversed);

    Map copy = m;
    *copy.get("x") = 0;
    // The update reaches the map even though the loop binds with plain auto, so iteration yields
    // references into the entries rather than copies of them.
    for (auto [key, value] : copy)
        value += 1;  // values change through iteration, keys cannot
    EXPECT_EQ(*copy.get("x"), 1);
    EXPECT_EQ(*m.get("x"), 'x');

    // Values print in insertion order, and the char-valued ints print as numbers: 'x' is 120.
    EXPECT_EQ(common::debug_string(m), R"({"x": 120, "z": 122})");
}

// Random inserts, moves and erasures against a plain vector of entries, through the sizes at
// which the map builds and regrows its hash index.
template <class K, class MakeKey>
void check_against_model(MakeKey make_key, unsigned seed) {
    common::IndexMap<K, int> map;
    std::vector<std::pair<K, int>> model;
    std::mt19937 rng(seed);
    for (int step = 0; step < 6000; ++step) {
        // Keys come from 700 values, so over 6000 steps repeats and erasures of present keys
        // happen often.
        const K key = make_key(static_cast<int>(rng() % 700));
        const auto it =
            std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
        // Half of the steps are inserts, a quarter are moves to the end, and a quarter are
        // erasures. The model mirrors each one: an update stays in place, a new key is appended,
        // and a move is an erase followed by an append.
        switch (rng() % 4) {
            case 0:
            case 1:
                if (it == model.end()) {
                    model.emplace_back(key, step);
                } else {
                    it->second = step;
                }
                map.insert(key, step);
                break;
            case 2:
                if (it != model.end())
                    model.erase(it);
                model.emplace_back(key, step);
                map.insert_move_to_end(key, step);
                break;
            default: {
                const auto erased = map.erase(key);
                // Erasing reports a value exactly when the model still held the key.
                EXPECT_EQ(erased.has_value(), it != model.end());
                if (it != model.end())
                    model.erase(it);
            }
        }
    }
    ASSERT_EQ((std::vector<std::pair<K, int>>(map.begin(), map.end())), model);
    // Every possible key is probed. Absent keys must give nullptr, and present keys must match the
    // model's value and position.
    for (int k = 0; k < 700; ++k) {
        const K key = make_key(k);
        const auto it =
            std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
        const int* value = map.get(key);
        ASSERT_EQ(value != nullptr, it != model.end());
        if (value) {
            EXPECT_EQ(*value, it->second);
            EXPECT_EQ(map.index_of(key), static_cast<std::size_t>(it - model.begin()));
        }
    }
}

TEST(IndexMap, AgreesWithAnOrderedListUnderRandomEdits) {
    check_against_model<std::string>([](int k) { return "key" + std::to_string(k); }, 1);
    check_against_model<int>([](int k) { return k * 1024; }, 2);  // identity hashes, same low bits
}

}  // namespace
