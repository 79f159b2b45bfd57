// The union of schemas, and the document union that measures how much the key sets of the
// united documents overlap and marks a document schema unstable once they vary too much.

#include <algorithm>
#include <cmath>

#include "vantusql/schema/definitions.hpp"
#include "vantusql/schema/internal.hpp"

namespace vantusql::schema::definitions {

namespace {

// Counts one more union, whose key overlap is `ratio`, into the running mean.
void count_union(KeyOverlapStats& stats, double ratio) {
    const std::uint32_t k = stats.union_count;
    if (k == 0) {
        stats.union_count = 1;
        stats.mean_overlap = ratio;
    } else {
        stats.union_count = k + 1;
        stats.mean_overlap = (stats.mean_overlap * k + ratio) / (k + 1);
    }
}

KeyOverlap measure(const KeyMap& left, const KeyMap& right) {
    const auto key_of = [](const KeyMap::value_type& entry) -> std::string_view {
        return entry.first;
    };
    return measure_keys(left, right, key_of, key_of, [](auto, auto) {});
}

// Unites `other` into `acc`; both are in normal form. `settled` passes on to the unions of
// their parts (see unite_in_place); `acc_is_left` says which operand is the left one.
void unite_simplified(Schema& acc, Schema&& other, bool settled, bool acc_is_left) {
    const auto order = Schema::cmp(acc, other);
    if (order == 0) {
        // Order-equal operands may still differ in their statistics: the left one is kept.
        if (!acc_is_left)
            acc = std::move(other);
        return;
    }
    Schema& lo = order < 0 ? acc : other;
    Schema& hi = order < 0 ? other : acc;
    // The rules below leave the union in `lo` or in `hi`; it ends up in `acc`.
    const auto result_in = [&acc](Schema& result) {
        if (&result != &acc)
            acc = std::move(result);
    };

    if (lo.is_unsat() || hi.is_any())
        return result_in(hi);
    if (SchemaSet* high_members = hi.as_any_of()) {
        auto& s = Access::members(*high_members);
        if (SchemaSet* low_members = lo.as_any_of()) {
            // A plain set union; on order-equal members the lower operand's member stays.
            auto& t = Access::members(*low_members);
            std::vector<Schema> merged;
            merged.reserve(t.size() + s.size());
            auto ti = t.begin();
            auto si = s.begin();
            while (ti != t.end() && si != s.end()) {
                const auto c = Schema::cmp(*ti, *si);
                if (c < 0) {
                    merged.push_back(std::move(*ti++));
                } else if (c > 0) {
                    merged.push_back(std::move(*si++));
                } else {
                    merged.push_back(std::move(*ti++));
                    ++si;
                }
            }
            std::move(ti, t.end(), std::back_inserter(merged));
            std::move(si, s.end(), std::back_inserter(merged));
            s = std::move(merged);
        } else if (Schema* low_item = lo.as_array()) {
            const auto first = std::find_if(
                s.begin(), s.end(), [](const Schema& m) { return m.kind() == SchemaKind::Array; });
            const auto last = std::find_if(
                first, s.end(), [](const Schema& m) { return m.kind() != SchemaKind::Array; });
            if (first == last) {
                high_members->insert(std::move(lo));
            } else if (last - first == 1) {
                // The one array member stays the only array, so its place in the set holds.
                unite_in_place(*first->as_array(), std::move(*low_item), settled);
            } else {
                // Several arrays: their items and the new one are given up.
                *first = Schema::array(Schema::any());
                s.erase(first + 1, last);
            }
        } else if (Document* low_document = lo.as_document()) {
            const auto member = std::find_if(s.begin(), s.end(), [](const Schema& m) {
                return m.kind() == SchemaKind::Document;
            });
            if (member == s.end()) {
                high_members->insert(std::move(lo));
            } else {
                // The one document member stays the only document, so its place holds.
                Document& d = *member->as_document();
                unite_documents(d, std::move(*low_document), settled);
            }
        } else {
            high_members->insert(std::move(lo));
        }
        return result_in(hi);
    }
    // Two arrays or two documents: the lower operand is the left one, and the result is built
    // in the accumulator's storage, which in a fold is the large running schema.
    const bool acc_is_low = &lo == &acc;
    if (lo.kind() == SchemaKind::Array && hi.kind() == SchemaKind::Array) {
        unite_in_place(*acc.as_array(), std::move(*other.as_array()), settled, acc_is_low);
        return;
    }
    if (lo.kind() == SchemaKind::Document && hi.kind() == SchemaKind::Document) {
        unite_documents(*acc.as_document(), std::move(*other.as_document()), settled, acc_is_low);
        return;
    }
    std::vector<Schema> pair;
    pair.reserve(2);
    pair.push_back(std::move(lo));
    pair.push_back(std::move(hi));
    acc = Schema::any_of(Access::adopt_sorted(std::move(pair)));
}

// acc = every key of either map, the shared keys united (acc's schema on the left when
// `acc_is_left`, otherwise other's). `overlap` is measure(acc, other).
void unite_keys(KeyMap& acc, KeyMap&& other, const KeyOverlap& overlap, bool settled,
                bool acc_is_left) {
    auto& mine = Access::entries(acc);
    auto& theirs = Access::entries(other);
    if (!overlap.right_has_extra) {
        // Every key is known already: unite in place.
        auto it = mine.begin();
        for (auto& [key, schema] : theirs) {
            while (!names_equal(it->first, key))
                ++it;
            unite_in_place(it->second, std::move(schema), settled, acc_is_left);
        }
        return;
    }
    std::vector<KeyMap::value_type> merged;
    merged.reserve(mine.size() + theirs.size() - overlap.common);
    auto l = mine.begin();
    auto r = theirs.begin();
    while (l != mine.end() && r != theirs.end()) {
        const int c = compare_names(l->first, r->first);
        if (c < 0) {
            merged.push_back(std::move(*l++));
        } else if (c > 0) {
            merged.push_back(std::move(*r++));
        } else {
            unite_in_place(l->second, std::move(r->second), settled, acc_is_left);
            merged.push_back(std::move(*l++));
            ++r;
        }
    }
    std::move(l, mine.end(), std::back_inserter(merged));
    std::move(r, theirs.end(), std::back_inserter(merged));
    mine = std::move(merged);
}

// The keys of `keys` that `open_side` does not list may hold anything in the open side's
// documents: their schemas become `Any`, so that the union admits those values too.
void widen_keys_unlisted_by(KeyMap& keys, const Document& open_side) {
    for (auto& [key, schema] : keys) {
        if (!open_side.keys.get(key))
            schema = Schema::any();
    }
}

// The plain union into `acc`: keys of both, the required names common to both, other keys
// allowed if either allows them. `overlap` is measure(acc.keys, other.keys).
void plain_union(Document& acc, Document&& other, const KeyOverlap& overlap, bool settled,
                 bool acc_is_self) {
    if (acc.additional_properties && overlap.right_has_extra)
        widen_keys_unlisted_by(other.keys, acc);
    if (other.additional_properties && overlap.left_has_extra)
        widen_keys_unlisted_by(acc.keys, other);
    acc.required.retain_common(other.required);
    acc.additional_properties = acc.additional_properties || other.additional_properties;
    unite_keys(acc.keys, std::move(other.keys), overlap, settled, acc_is_self);
    acc.key_overlap.reset();
    acc.unstable = false;
}

void measured_union(Document& acc, Document&& other, bool settled, bool acc_is_self) {
    const std::optional<KeyOverlapStats> mine = acc.key_overlap;
    const std::optional<KeyOverlapStats> theirs = other.key_overlap;
    // Either way round, the overlap counts the same common keys and sees the same nesting.
    const KeyOverlap overlap = measure(acc.keys, other.keys);
    plain_union(acc, std::move(other), overlap, settled, acc_is_self);
    const MeasuredStats measured = acc_is_self
                                       ? measured_stats(mine, theirs, overlap, acc.keys.size())
                                       : measured_stats(theirs, mine, overlap, acc.keys.size());
    acc.key_overlap = measured.stats;
    acc.unstable = measured.unstable;
}

void unstable_union(Document& self, Document&& other, bool settled) {
    bool self_is_base;
    if (self.unstable != other.unstable) {
        self_is_base = !self.unstable;
    } else if (self.key_overlap.has_value() != other.key_overlap.has_value()) {
        self_is_base = self.key_overlap.has_value();
    } else if (!self.key_overlap) {
        self_is_base = true;
    } else {
        self_is_base = self.key_overlap->mean_overlap >= other.key_overlap->mean_overlap;
    }
    // The result is built in `self`, from the base; `other` becomes the other side.
    if (!self_is_base)
        std::swap(self, other);
    Document& base = self;
    Document& other_side = other;

    const KeyOverlap overlap = measure(base.keys, other_side.keys);
    const std::size_t base_keys = base.keys.size();

    if (other_side.additional_properties && overlap.left_has_extra)
        widen_keys_unlisted_by(base.keys, other_side);
    // Only the base's keys survive; the keys both have take the other side's schema as well
    // (as the left operand).
    for (auto& [key, schema] : other_side.keys) {
        if (Schema* ours = base.keys.get(key)) {
            unite_in_place(schema, std::move(*ours), settled);
            *ours = std::move(schema);
        }
    }
    base.required.retain_common(other_side.required);
    base.additional_properties =
        base.additional_properties || other_side.additional_properties || overlap.right_has_extra;
    base.unstable = true;
    if (base.key_overlap) {
        const double ratio = static_cast<double>(overlap.common) / static_cast<double>(base_keys);
        count_union(*base.key_overlap, ratio);
    }
}

}  // namespace

KeyOverlapStats pooled_stats(const std::optional<KeyOverlapStats>& self,
                             const std::optional<KeyOverlapStats>& other) {
    const std::uint32_t c1 = self ? self->union_count : 0;
    const double m1 = self ? self->mean_overlap : 1.0;
    const std::uint32_t c2 = other ? other->union_count : 0;
    const double m2 = other ? other->mean_overlap : 1.0;

    KeyOverlapStats pooled;
    pooled.union_count = c1 + c2;
    pooled.mean_overlap = (m1 * c1 + m2 * c2) / static_cast<double>(pooled.union_count);
    if (!std::isfinite(pooled.mean_overlap))
        pooled.mean_overlap = 1.0;
    if (self)
        pooled.instability_threshold = self->instability_threshold;
    return pooled;
}

MeasuredStats measured_stats(const std::optional<KeyOverlapStats>& self,
                             const std::optional<KeyOverlapStats>& other, const KeyOverlap& overlap,
                             std::size_t merged_keys) {
    // No document turns unstable before this many counted unions.
    constexpr std::uint32_t MIN_UNIONS_FOR_INSTABILITY = 19;

    // The share of common keys among all keys; nested key sets overlap fully (0/0 when empty).
    const bool nested = !overlap.left_has_extra || !overlap.right_has_extra;
    const double all = static_cast<double>(merged_keys);
    const double ratio = nested ? all / all : static_cast<double>(overlap.common) / all;

    MeasuredStats measured;
    measured.stats = pooled_stats(self, other);
    count_union(measured.stats, ratio);
    const std::uint32_t count = measured.stats.union_count;
    measured.unstable =
        count >= MIN_UNIONS_FOR_INSTABILITY &&
        1.0 / count + measured.stats.mean_overlap < measured.stats.instability_threshold;
    return measured;
}

void unite_parts(Schema& acc, Schema&& other, bool settled, bool acc_is_left) {
    // Schemas without parts are settled and unite without recursion; this is the common case
    // of the keys of sampled documents.
    if (!has_parts(acc) && !has_parts(other))
        return unite_simplified(acc, std::move(other), true, acc_is_left);
    deeper([&] {
        if (!settled) {
            const bool acc_settled = simplify_in_place(acc);
            const bool other_settled = simplify_in_place(other);
            settled = acc_settled && other_settled;
        }
        // The parts of settled schemas are settled too, so the unions below skip simplifying.
        unite_simplified(acc, std::move(other), settled, acc_is_left);
    });
}

Schema Schema::union_(Schema a, Schema b) {
    unite_in_place(a, std::move(b));
    return a;
}

void unite_documents(Document& acc, Document&& other, bool settled, bool acc_is_self) {
    if (acc.unstable || other.unstable) {
        // The unstable union keeps one operand's keys as they are; its base is found from the
        // operands' roles, so `acc` first takes the left operand.
        if (!acc_is_self)
            std::swap(acc, other);
        return unstable_union(acc, std::move(other), settled);
    }
    if (!acc.key_overlap && !other.key_overlap) {
        return plain_union(acc, std::move(other), measure(acc.keys, other.keys), settled,
                           acc_is_self);
    }
    measured_union(acc, std::move(other), settled, acc_is_self);
}

Document Document::union_(Document self, Document other) {
    unite_documents(self, std::move(other), false);
    return self;
}

KeyMap Document::union_keys(KeyMap acc, KeyMap other) {
    unite_keys(acc, std::move(other), measure(acc, other), false, true);
    return acc;
}

}  // namespace vantusql::schema::definitions
