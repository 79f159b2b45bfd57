// Folding one more encoded document into the running schema of a sample.
//
// Once a collection's schema has settled, the union throws nearly all of each sampled
// document's schema away again. So the document is first read into a flat index over its
// bytes, which also finds malformed input before anything changes, and the union then walks
// the running schema and the index together, building schema values only where the running
// schema has nothing to unite them with. Every step is the union's own: the order that decides
// each operand's role, the simplification, the settled flag and the statistics come out
// exactly as when uniting with the built schema.

#include <bit>
#include <boost/container/small_vector.hpp>
#include <compare>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "vantusql/schema/internal.hpp"
#include "vantusql/schema/raw_reading.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace vantusql::schema {

using definitions::Access;
using definitions::Atomic;
using definitions::deeper;
using definitions::Document;
using definitions::KeyMap;
using definitions::KeyOverlap;
using definitions::KeyOverlapStats;
using definitions::Schema;
using definitions::SchemaKind;

namespace {

// What the fold knows of one value of the document.
struct Node {
    enum class Kind : std::uint8_t {
        Scalar,       // Atomic(atomic)
        ScalarArray,  // an array of scalars: Array of the union of `atomics`
        Document,     // a document, whose fields are fields[first, first + count)
        Built,        // any other array, its schema built while reading: built[first]
    };
    Kind kind = Kind::Scalar;
    Atomic atomic = Atomic::MinKey;
    std::uint32_t atomics = 0;  // one bit per Atomic, by its order
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// One key of a document and the node of its value.
struct Field {
    std::string_view key;
    std::uint32_t node;
};

std::string_view key_of_entry(const KeyMap::value_type& entry) {
    return entry.first;
}
std::string_view key_of_field(const Field& field) {
    return field.key;
}

// The item schema of an array of scalars: the union of the element types, in their order.
Schema scalar_item(std::uint32_t atomics) {
    if (atomics == 0)
        return Schema::unsat();
    if (std::has_single_bit(atomics))
        return Schema(static_cast<Atomic>(std::countr_zero(atomics)));
    std::vector<Schema> members;
    members.reserve(static_cast<std::size_t>(std::popcount(atomics)));
    for (std::uint32_t rest = atomics; rest != 0; rest &= rest - 1)
        members.emplace_back(static_cast<Atomic>(std::countr_zero(rest)));
    return Schema::any_of(Access::adopt_sorted(std::move(members)));
}

// Schema::cmp of an item schema and the item of an array of scalars.
std::weak_ordering compare_scalar_item(const Schema& item, std::uint32_t atomics) {
    const int distinct = std::popcount(atomics);
    const SchemaKind kind = distinct == 0   ? SchemaKind::Unsat
                            : distinct == 1 ? SchemaKind::Atomic
                                            : SchemaKind::AnyOf;
    if (item.kind() != kind)
        return item.kind() <=> kind;
    if (kind == SchemaKind::Unsat)
        return std::weak_ordering::equivalent;
    if (kind == SchemaKind::Atomic)
        return *item.as_atomic() <=> static_cast<Atomic>(std::countr_zero(atomics));
    std::uint32_t rest = atomics;
    for (const Schema& member : *item.as_any_of()) {
        if (rest == 0)
            return std::weak_ordering::greater;
        const auto next = static_cast<Atomic>(std::countr_zero(rest));
        rest &= rest - 1;
        if (member.kind() != SchemaKind::Atomic)
            return member.kind() <=> SchemaKind::Atomic;
        if (const auto c = *member.as_atomic() <=> next; c != 0)
            return c;
    }
    return rest == 0 ? std::weak_ordering::equivalent : std::weak_ordering::less;
}

// The index of one document, and its union with a running schema. Each member function of the
// union mirrors the union's function of the same name, with the index as the other operand.
class SampledDocument {
  public:
    // Reads the whole document; throws MalformedInput.
    explicit SampledDocument(bson::RawDocument document) { read_document(document, 1); }

    // running = the union of running (left operand) and the document's schema.
    void unite_into(Schema& running) { unite(running, 0, false, true); }

  private:
    std::uint32_t add(const Node& node) {
        nodes_.push_back(node);
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }
    std::span<const Field> fields(const Node& node) const {
        return {fields_.data() + node.first, node.count};
    }

    std::uint32_t read_document(bson::RawDocument document, std::size_t depth);
    std::uint32_t read_value(const bson::RawElement& element, std::size_t depth);

    Schema build(std::uint32_t index);
    bool simplify(std::uint32_t index);
    std::weak_ordering cmp(const Schema& schema, std::uint32_t index) const;
    std::weak_ordering cmp_document(const Document& document, const Node& node) const;
    void unite(Schema& acc, std::uint32_t index, bool settled, bool acc_is_left);
    void unite_document(Document& acc, std::uint32_t index, bool settled, bool acc_is_self);
    void unite_keys(KeyMap& acc, const Node& node, const KeyOverlap& overlap,
                    const raw_reading::Positions& shared, bool settled, bool acc_is_left,
                    bool acc_open);

    boost::container::small_vector<Node, 32> nodes_;
    boost::container::small_vector<Field, 32> fields_;
    std::vector<Schema> built_;
};

// ---- reading: the same walk, order and checks as schema_for_document ----

std::uint32_t SampledDocument::read_document(bson::RawDocument document, std::size_t depth) {
    raw_reading::check_depth(depth);
    return deeper([&] {
        raw_reading::Elements elements;
        raw_reading::collect(document, elements);
        const std::span<const bson::RawElement> all(elements);
        const raw_reading::Positions order =
            raw_reading::key_order(all, [](const bson::RawElement& e) { return e.key(); });
        const auto first = static_cast<std::uint32_t>(fields_.size());
        const std::uint32_t index = add(Node{.kind = Node::Kind::Document,
                                             .first = first,
                                             .count = static_cast<std::uint32_t>(order.size())});
        fields_.resize(first + order.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            const bson::RawElement& element = elements[order[k]];
            const std::uint32_t value = read_value(element, depth);
            fields_[first + k] = Field{element.key(), value};
        }
        return index;
    });
}

std::uint32_t SampledDocument::read_value(const bson::RawElement& element, std::size_t depth) {
    switch (element.type()) {
        case bson::ElementType::EmbeddedDocument:
            return read_document(raw_reading::checked(element.as_document()), depth + 1);
        case bson::ElementType::Array: {
            const bson::RawArray items = raw_reading::checked(element.as_array());
            raw_reading::check_depth(depth + 1);
            std::uint32_t atomics = 0;
            for (const auto& item : items) {
                if (!item)
                    throw raw_reading::MalformedInput{item.error()};
                if (raw_reading::is_container(item->type())) {
                    // Documents or arrays inside: the array's schema is built as
                    // schema_for_document builds it.
                    built_.push_back(raw_reading::element_schema(element, depth));
                    return add(Node{.kind = Node::Kind::Built,
                                    .first = static_cast<std::uint32_t>(built_.size() - 1)});
                }
                atomics |= 1u << static_cast<unsigned>(raw_reading::atomic_of(item->type()));
            }
            return add(Node{.kind = Node::Kind::ScalarArray, .atomics = atomics});
        }
        default:
            return add(
                Node{.kind = Node::Kind::Scalar, .atomic = raw_reading::atomic_of(element.type())});
    }
}

// ---- the union's steps ----

// The schema that schema_for_document gives for the value; a built part is handed over.
Schema SampledDocument::build(std::uint32_t index) {
    const Node& node = nodes_[index];
    switch (node.kind) {
        case Node::Kind::Scalar:
            return Schema(node.atomic);
        case Node::Kind::ScalarArray:
            return Schema::array(scalar_item(node.atomics));
        case Node::Kind::Built:
            return std::move(built_[node.first]);
        case Node::Kind::Document:
            break;
    }
    return deeper([&] {
        const std::span<const Field> all = fields(node);
        raw_reading::Positions order(all.size());
        for (std::uint32_t k = 0; k < order.size(); ++k)
            order[k] = k;
        return raw_reading::sampled_document(all, order, key_of_field,
                                             [this](const Field& f) { return build(f.node); });
    });
}

// simplify_in_place of the value's schema. Only built parts can change: documents and arrays of
// scalars as sampling makes them are settled normal forms.
bool SampledDocument::simplify(std::uint32_t index) {
    if (index == 0) {
        // The whole document: its built parts are all there is, and none depends on another.
        bool settled = true;
        for (Schema& part : built_)
            settled = definitions::simplify_in_place(part) && settled;
        return settled;
    }
    const Node& node = nodes_[index];
    switch (node.kind) {
        case Node::Kind::Built:
            return definitions::simplify_in_place(built_[node.first]);
        case Node::Kind::Document:
            return deeper([&] {
                bool settled = true;
                for (const Field& field : fields(node))
                    settled = simplify(field.node) && settled;
                return settled;
            });
        default:
            return true;
    }
}

// Schema::cmp(schema, the value's schema).
std::weak_ordering SampledDocument::cmp(const Schema& schema, std::uint32_t index) const {
    const Node& node = nodes_[index];
    SchemaKind kind = SchemaKind::Atomic;
    switch (node.kind) {
        case Node::Kind::Built:
            return Schema::cmp(schema, built_[node.first]);
        case Node::Kind::Scalar:
            kind = SchemaKind::Atomic;
            break;
        case Node::Kind::ScalarArray:
            kind = SchemaKind::Array;
            break;
        case Node::Kind::Document:
            kind = SchemaKind::Document;
            break;
    }
    if (schema.kind() != kind)
        return schema.kind() <=> kind;
    switch (node.kind) {
        case Node::Kind::Scalar:
            return *schema.as_atomic() <=> node.atomic;
        case Node::Kind::ScalarArray:
            return compare_scalar_item(*schema.as_array(), node.atomics);
        default:
            return deeper([&] { return cmp_document(*schema.as_document(), node); });
    }
}

// Document::cmp(document, the document schema of the node): closed, every key required, with
// statistics, stable.
std::weak_ordering SampledDocument::cmp_document(const Document& document, const Node& node) const {
    const std::span<const Field> theirs = fields(node);
    auto field = theirs.begin();
    for (const auto& [key, schema] : document.keys) {
        if (field == theirs.end())
            return std::weak_ordering::greater;
        if (const auto c = definitions::compare_names(key, field->key) <=> 0; c != 0)
            return c;
        if (const auto c = cmp(schema, field->node); c != 0)
            return c;
        ++field;
    }
    if (field != theirs.end())
        return std::weak_ordering::less;
    auto name = document.required.begin();
    for (field = theirs.begin(); name != document.required.end() && field != theirs.end();
         ++name, ++field) {
        if (const auto c = definitions::compare_names(*name, field->key) <=> 0; c != 0)
            return c;
    }
    if (const auto c = document.required.size() <=> theirs.size(); c != 0)
        return c;
    if (const auto c = document.additional_properties <=> false; c != 0)
        return c;
    if (const auto c = document.key_overlap.has_value() <=> true; c != 0)
        return c;
    return document.unstable <=> false;
}

// unite_in_place(acc, the value's schema, settled, acc_is_left).
void SampledDocument::unite(Schema& acc, std::uint32_t index, bool settled, bool acc_is_left) {
    const Node& node = nodes_[index];
    switch (node.kind) {
        case Node::Kind::Scalar:
            return definitions::unite_in_place(acc, Schema(node.atomic), settled, acc_is_left);
        case Node::Kind::Built:
            return definitions::unite_in_place(acc, std::move(built_[node.first]), settled,
                                               acc_is_left);
        case Node::Kind::ScalarArray:
            if (acc.kind() != SchemaKind::Array)
                return definitions::unite_in_place(acc, build(index), settled, acc_is_left);
            break;
        case Node::Kind::Document:
            if (acc.kind() != SchemaKind::Document)
                return definitions::unite_in_place(acc, build(index), settled, acc_is_left);
            break;
    }
    // Two arrays or two documents, as unite_parts and unite_simplified take them.
    deeper([&] {
        if (!settled) {
            const bool acc_settled = definitions::simplify_in_place(acc);
            const bool other_settled = simplify(index);
            settled = acc_settled && other_settled;
        }
        const auto order = cmp(acc, index);
        if (order == 0) {
            if (!acc_is_left)
                acc = build(index);
            return;
        }
        const bool acc_is_low = order < 0;
        if (node.kind == Node::Kind::ScalarArray) {
            definitions::unite_in_place(*acc.as_array(), scalar_item(node.atomics), settled,
                                        acc_is_low);
        } else {
            unite_document(*acc.as_document(), index, settled, acc_is_low);
        }
    });
}

// unite_documents(acc, the node's document schema, settled, acc_is_self).
void SampledDocument::unite_document(Document& acc, std::uint32_t index, bool settled,
                                     bool acc_is_self) {
    if (acc.unstable) {
        // The unstable union keeps the sampled document's keys; it is rare enough to take whole.
        Schema built = build(index);
        return definitions::unite_documents(acc, std::move(*built.as_document()), settled,
                                            acc_is_self);
    }
    // The measured union, the sampled side closed and with fresh statistics.
    const Node& node = nodes_[index];
    const std::optional<KeyOverlapStats> mine = acc.key_overlap;
    const std::optional<KeyOverlapStats> fresh = KeyOverlapStats{1.0, 0.8, 0};
    // Where each shared key is among the running ones.
    raw_reading::Positions shared;
    const auto& entries = Access::entries(acc.keys);
    const KeyOverlap overlap = definitions::measure_keys(
        entries, fields(node), key_of_entry, key_of_field, [&](auto entry, auto) {
            shared.push_back(static_cast<std::uint32_t>(entry - entries.begin()));
        });
    definitions::retain_names(Access::names(acc.required), fields(node), key_of_field);
    unite_keys(acc.keys, node, overlap, shared, settled, acc_is_self, acc.additional_properties);
    const definitions::MeasuredStats measured =
        acc_is_self ? definitions::measured_stats(mine, fresh, overlap, acc.keys.size())
                    : definitions::measured_stats(fresh, mine, overlap, acc.keys.size());
    acc.key_overlap = measured.stats;
    acc.unstable = measured.unstable;
}

// unite_keys(acc, the node's keys, overlap, settled, acc_is_left); `shared` holds the positions
// in `acc` of the keys that the node shares with it. Where `acc_open`, the running documents may
// hold anything under a key they do not list, so a key new to them is `Any`.
void SampledDocument::unite_keys(KeyMap& acc, const Node& node, const KeyOverlap& overlap,
                                 const raw_reading::Positions& shared, bool settled,
                                 bool acc_is_left, bool acc_open) {
    auto& mine = Access::entries(acc);
    const std::span<const Field> theirs = fields(node);
    if (!overlap.right_has_extra) {
        // Every key is known already: unite in place.
        for (std::size_t k = 0; k < theirs.size(); ++k)
            unite(mine[shared[k]].second, theirs[k].node, settled, acc_is_left);
        return;
    }
    std::vector<KeyMap::value_type> merged;
    merged.reserve(mine.size() + theirs.size() - overlap.common);
    const auto add_theirs = [&](const Field& field) {
        if (acc_open)
            merged.emplace_back(field.key, Schema::any());
        else
            merged.emplace_back(std::piecewise_construct, std::forward_as_tuple(field.key),
                                std::forward_as_tuple(build(field.node)));
    };
    auto l = mine.begin();
    auto r = theirs.begin();
    while (l != mine.end() && r != theirs.end()) {
        const int c = definitions::compare_names(l->first, r->key);
        if (c < 0) {
            merged.push_back(std::move(*l++));
        } else if (c > 0) {
            add_theirs(*r++);
        } else {
            unite(l->second, r->node, settled, acc_is_left);
            merged.push_back(std::move(*l++));
            ++r;
        }
    }
    std::move(l, mine.end(), std::back_inserter(merged));
    for (; r != theirs.end(); ++r)
        add_theirs(*r);
    mine = std::move(merged);
}

}  // namespace

bson::Result<void> fold_document(Schema& running, bson::RawDocument document) {
    if (running.kind() == SchemaKind::Document) {
        std::optional<SampledDocument> sampled;
        try {
            sampled.emplace(document);
        } catch (raw_reading::MalformedInput&) {
            // The general path below meets the same fault and reports it.
        }
        if (sampled) {
            sampled->unite_into(running);
            return {};
        }
    }
    auto schema = schema_for_document(document);
    if (!schema.ok())
        return common::err(std::move(schema).error());
    definitions::unite_in_place(running, std::move(schema).value());
    return {};
}

}  // namespace vantusql::schema
