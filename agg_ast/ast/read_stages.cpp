// Stages and the stage bodies that have readers of their own.

#include <fmt/format.h>

#include "agg_ast/ast/custom_readers.hpp"
#include "agg_ast/ast/detail/keywords.hpp"
#include "agg_ast/ast/detail/readers.hpp"

namespace agg_ast::definitions::detail {
namespace {

// Reads the body as the payload type of stage kind K and wraps it in a Stage tagged with K.
template <StageKind K>
ReadResult<Stage> read_stage_body(const Content& body, ReadContext& ctx) {
    return Stage(as<K>, QV_TRY(detail::read<Stage::payload_type<K>>(body, ctx)));
}

ReadResult<Stage> read_keyword_stage(const Content& c, ReadContext& ctx) {
    using ReadBody = ReadResult<Stage> (*)(const Content&, ReadContext&);
    // Built from the AGG_AST_STAGES list and indexed by StageKind value, so it relies on that list
    // giving StageKind's enumerators in the same order.
    static constexpr ReadBody READERS[] = {
#define AGG_AST_READ_STAGE(name, payload) &read_stage_body<StageKind::name>,
        AGG_AST_STAGES(AGG_AST_READ_STAGE)
#undef AGG_AST_READ_STAGE
    };
    // index is the position of the matched keyword in stage_keywords(); stage_of_keyword maps that
    // position to a StageKind, whose value selects the entry in READERS.
    const auto [index, body] = QV_TRY(read_newtype_keyword(c, stage_keywords()));
    return READERS[static_cast<std::size_t>(stage_of_keyword(index))](*body, ctx);
}

}  // namespace

ReadResult<Stage> Reader<Stage>::read(const Content& c, ReadContext& ctx) {
    const auto keyword_stage = [](const Content& c, ReadContext& ctx) {
        // Wrapping the keyword form in ctx.attempt turns its failure into an empty result, so
        // read_untagged can go on to try the search-stage form.
        return ctx.attempt(c, Form::StageTagged, [&] { return read_keyword_stage(c, ctx); });
    };
    return read_untagged<Stage>(
        c, ctx, "Stage", keyword_stage,
        variant_form<Stage, StageKind::CirroSearchStage, CirroSearchStage>(Form::StageSearch));
}

ReadResult<CirroSearchStage> Reader<CirroSearchStage>::read(const Content& c, ReadContext& ctx) {
    const auto [index, body] = QV_TRY(read_newtype_keyword(c, search_stage_keywords()));
    // The scope object lives until return, so the body expression is read inside it.
    const ReadContext::QueryScope query(ctx);
    Box<Expression> expr = QV_TRY(detail::read<Box<Expression>>(*body, ctx));
    // The index is the position within search_stage_keywords(): 0 and 1 select Search and
    // SearchMeta, and any later index reads as VectorSearch.
    switch (index) {
        case 0:
            return CirroSearchStage(as<CirroSearchStageKind::Search>, std::move(expr));
        case 1:
            return CirroSearchStage(as<CirroSearchStageKind::SearchMeta>, std::move(expr));
        default:
            return CirroSearchStage(as<CirroSearchStageKind::VectorSearch>, std::move(expr));
    }
}

ReadResult<Documents> Reader<Documents>::read(const Content& c, ReadContext& ctx) {
    using K = DocumentsKind;
    // Either a literal list of documents or a single expression.
    return read_untagged<Documents>(
        c, ctx, "Documents",
        variant_form<Documents, K::Literals, std::vector<OrderedMap<Expression>>>(
            Form::DocumentsLiterals),
        variant_form<Documents, K::Expr, Expression>(Form::Expression));
}

namespace {

// How "$project" reads a value: 0, false and the decimal 0.0 exclude, other numbers and true
// include, anything else is computed.
ProjectItem classify(Expression e) {
    using K = ProjectItemKind;
    // Only number and boolean literals can exclude or include. A string, null or any other literal
    // kind becomes an assignment.
    if (const LiteralValue* literal = e.get_if<ExpressionKind::Literal>()) {
        bool excluded;
        switch (literal->kind()) {
            case LiteralKind::Double:
                // -0.0 == 0.0 is true, so negative zero excludes; NaN compares unequal to zero, so
                // it includes.
                excluded = literal->get<LiteralKind::Double>() == 0.0;
                break;
            case LiteralKind::Boolean:
                excluded = !literal->get<LiteralKind::Boolean>();
                break;
            case LiteralKind::Int32:
                excluded = literal->get<LiteralKind::Int32>() == 0;
                break;
            case LiteralKind::Int64:
                excluded = literal->get<LiteralKind::Int64>() == 0;
                break;
            case LiteralKind::Decimal128: {
                // Every zero excludes, whatever its sign and exponent ("0", "-0.00", "0E+3").
                const bson::Decimal128& d = literal->get<LiteralKind::Decimal128>();
                const std::string text = d.to_string();
                // Compares the first nonzero digit with the exponent marker. "0E+3" has '3' at 3
                // and 'E' at 1, so it excludes; "-0.00" has neither, and npos >= npos, so it
                // excludes; "1E+3" has '1' at 0, before 'E', so it includes. NaN and infinity are
                // ruled out first because their text holds no nonzero digit and would otherwise
                // exclude.
                excluded = !d.is_nan() && !d.is_infinite() &&
                           text.find_first_of("123456789") >= text.find('E');
                break;
            }
            default:
                return ProjectItem(as<K::Assignment>, std::move(e));
        }
        return excluded ? ProjectItem(as<K::Exclusion>) : ProjectItem(as<K::Inclusion>);
    }
    return ProjectItem(as<K::Assignment>, std::move(e));
}

// The expected-type text shared by $project and $match when the stage body is not a map.
constexpr std::string_view FILTER_DOCUMENT = "a map or `null`";

}  // namespace

ReadResult<ProjectStage> Reader<ProjectStage>::read(const Content& c, ReadContext& ctx) {
    if (!c.is_map())
        return common::err(ReadError::invalid_type(c, FILTER_DOCUMENT));
    ProjectStage stage;
    stage.items.reserve(c.size());
    for (const Content::Entry& e : c.entries()) {
        QV_TRY(ctx.check_plain(e.value));
        Expression expr = QV_TRY(detail::read<Expression>(e.value, ctx));
        // Items keep the key order of the input map.
        stage.items.insert_move_to_end(std::string(e.key), classify(std::move(expr)));
    }
    return stage;
}

ReadResult<MatchStage> Reader<MatchStage>::read(const Content& c, ReadContext& ctx) {
    if (!c.is_map())
        return common::err(ReadError::invalid_type(c, FILTER_DOCUMENT));
    MatchStage stage;
    stage.expr.reserve(c.size());
    for (const Content::Entry& e : c.entries()) {
        QV_TRY(ctx.check_plain(e.value));
        // Each entry is turned into one predicate by read_match_entry, and predicates keep the
        // input order.
        stage.expr.push_back(QV_TRY(read_match_entry(e, ctx)));
    }
    return stage;
}

ReadResult<ReplaceStage> Reader<ReplaceStage>::read(const Content& c, ReadContext& ctx) {
    using K = ReplaceStageKind;
    // A map whose single keyword is "newRoot" reads as NewRoot with that body. If this fails,
    // read_untagged falls back to reading the whole value as an expression. For example,
    // {"newRoot": "$a"} gives NewRoot "$a", while "$a" gives Expression.
    const auto new_root = [](const Content& c, ReadContext& ctx) -> std::optional<ReplaceStage> {
        static constexpr std::string_view KEYWORDS[] = {"newRoot"};
        auto root = ctx.attempt(c, Form::ReplaceNewRoot, [&]() -> ReadResult<Expression> {
            const TaggedBody tagged = QV_TRY(read_newtype_keyword(c, KEYWORDS));
            return detail::read<Expression>(*tagged.body, ctx);
        });
        if (!root)
            return std::nullopt;
        return ReplaceStage(as<K::NewRoot>, std::move(*root));
    };
    return read_untagged<ReplaceStage>(
        c, ctx, "ReplaceStage", new_root,
        variant_form<ReplaceStage, K::Expression, Expression>(Form::Expression));
}

ReadResult<Group> Reader<Group>::read(const Content& c, ReadContext& ctx) {
    if (!c.is_map())
        return common::err(ReadError::invalid_type(c, "struct Group"));
    std::optional<Expression> keys;
    std::vector<const Content::Entry*> aggregations;
    // "_id" is read as soon as it is found, wherever it sits. Every other entry is kept aside as
    // an accumulator, in input order.
    for (const Content::Entry& e : c.entries()) {
        if (e.key != "_id") {
            aggregations.push_back(&e);
            continue;
        }
        if (keys)
            return common::err(ReadError::duplicate_field("_id"));
        keys = QV_TRY(detail::read<Expression>(e.value, ctx));
    }
    // A missing "_id" is reported before any accumulator is read.
    if (!keys)
        return common::err(ReadError::missing_field("_id"));
    Group group{std::move(*keys), {}};
    group.aggregations.reserve(aggregations.size());
    // Accumulators are read only after "_id", so an error in "_id" is reported before any error in
    // an accumulator.
    for (const Content::Entry* e : aggregations) {
        Expression value = QV_TRY(detail::read<Expression>(e->value, ctx));
        group.aggregations.insert_move_to_end(std::string(e->key), std::move(value));
    }
    return group;
}

ReadResult<Unwind> Reader<Unwind>::read(const Content& c, ReadContext& ctx) {
    // The document form is tried before the bare field-path expression.
    return read_untagged<Unwind>(
        c, ctx, "Unwind",
        variant_form<Unwind, UnwindKind::Document, UnwindExpr>(Form::UnwindDocument),
        variant_form<Unwind, UnwindKind::FieldPath, Expression>(Form::Expression));
}

ReadResult<Unset> Reader<Unset>::read(const Content& c, ReadContext& ctx) {
    // Either one field name or a list of field names.
    return read_untagged<Unset>(
        c, ctx, "Unset", variant_form<Unset, UnsetKind::Single, std::string>(Form::UnsetSingle),
        variant_form<Unset, UnsetKind::Multiple, std::vector<std::string>>(Form::UnsetMultiple));
}

ReadResult<Lookup> Reader<Lookup>::read(const Content& c, ReadContext& ctx) {
    using K = LookupKind;
    const auto equality = [](const Content& c, ReadContext& ctx) -> std::optional<Lookup> {
        // A sub-pipeline or bindings that are there but do not read make the lookup unreadable:
        // taking the body as a plain equality lookup would silently drop them. (A pipeline that
        // reads would have made one of the sub-query forms read, unless another key failed
        // them; bindings read whenever they are a document, as every value is an expression.)
        // A null stands for no value, as everywhere in these records, and drops nothing.
        if (c.is_map()) {
            for (const Content::Entry& e : c.entries()) {
                if ((e.key == "pipeline" || e.key == "let") && !e.value.is_null() &&
                    !(e.key == "let" && e.value.is_map())) {
                    return std::nullopt;
                }
            }
        }
        // Reached only when no "pipeline" or "let" entry would be lost by reading the body as an
        // equality lookup.
        return variant_form<Lookup, K::Equality, EqualityLookup>(Form::LookupEquality)(c, ctx);
    };
    // The forms are concise subquery, equality, then full subquery, with equality guarded as
    // described above.
    return read_untagged<Lookup>(
        c, ctx, "Lookup",
        variant_form<Lookup, K::ConciseSubquery, ConciseSubqueryLookup>(Form::LookupConcise),
        equality, variant_form<Lookup, K::Subquery, SubqueryLookup>(Form::LookupSubquery));
}

ReadResult<LookupFrom> Reader<LookupFrom>::read(const Content& c, ReadContext& ctx) {
    using K = LookupFromKind;
    // Either a plain collection name or a Namespace.
    return read_untagged<LookupFrom>(
        c, ctx, "LookupFrom",
        variant_form<LookupFrom, K::Collection, std::string>(Form::LookupFromCollection),
        variant_form<LookupFrom, K::Namespace, Namespace>(Form::LookupFromNamespace));
}

ReadResult<UnionWith> Reader<UnionWith>::read(const Content& c, ReadContext& ctx) {
    using K = UnionWithKind;
    // Either a plain collection name or a document holding a pipeline.
    return read_untagged<UnionWith>(
        c, ctx, "UnionWith",
        variant_form<UnionWith, K::Collection, std::string>(Form::UnionWithCollection),
        variant_form<UnionWith, K::Pipeline, UnionWithPipeline>(Form::UnionWithPipeline));
}

ReadResult<JoinType> Reader<JoinType>::read(const Content& c, ReadContext&) {
    static constexpr std::string_view KEYWORDS[] = {"inner", "left"};
    const std::size_t index = QV_TRY(read_unit_keyword(c, KEYWORDS));
    // The keyword's position becomes the enum value ("inner" gives 0, "left" gives 1), so
    // JoinType's enumerators must have those values.
    return static_cast<JoinType>(index);
}

ReadResult<GeoNearPoint> Reader<GeoNearPoint>::read(const Content& c, ReadContext& ctx) {
    using K = GeoNearPointKind;
    // A GeoJSON point is tried before the legacy coordinate pair.
    return read_untagged<GeoNearPoint>(
        c, ctx, "GeoNearPoint",
        variant_form<GeoNearPoint, K::GeoJSON, GeoJSON>(Form::GeoNearPointGeoJson),
        variant_form<GeoNearPoint, K::Legacy, BsonPair>(Form::GeoNearPointLegacy));
}

namespace {

// Shown as the expected shape when an output is not a map.
constexpr std::string_view WINDOW_OUTPUT_EXPECTED =
    "{\"$op\": <expression>, \"window\": {\"documents\": [<lower boundary>, <upper boundary>], "
    "\"range\": [<lower boundary>, <upper boundary>], \"unit\": <time unit>}}";

// The window of an output is read from the BSON value itself, not from its buffered form, so
// typed values other than numbers, texts and generic binary data read as an empty window.
constexpr std::string_view PAIR_EXPECTED = "an array of length 2";

// Null means no bounds. An array must have at least two elements, and only the first two are kept,
// so [-1, 0, 5] gives (-1, 0).
ReadResult<std::optional<BsonPair>> read_window_pair(const bson::Value& v) {
    if (v.is_null())
        return std::optional<BsonPair>();
    if (const bson::Array* a = v.as_array()) {
        if (a->size() < 2)
            return common::err(ReadError::invalid_length(a->size(), PAIR_EXPECTED));
        return std::optional<BsonPair>(BsonPair{(*a)[0], (*a)[1]});
    }
    return common::err(ReadError::invalid_type(describe_value(v), PAIR_EXPECTED));
}

// Null means no unit; otherwise the value must be a string.
ReadResult<std::optional<std::string>> read_window_unit(const bson::Value& v) {
    if (v.is_null())
        return std::optional<std::string>();
    if (const std::string* s = v.as_string())
        return std::optional<std::string>(*s);
    return common::err(ReadError::invalid_type(describe_value(v), "a string"));
}

ReadResult<Window> read_window_value(const bson::Value& v) {
    Window window;
    if (const bson::Document* d = v.as_document()) {
        // Only "documents", "range" and "unit" are read, and other keys are skipped. A repeated
        // key is read again, and the later value wins.
        for (const auto& [key, value] : *d) {
            if (key == "documents") {
                window.documents = QV_TRY(read_window_pair(value));
            } else if (key == "range") {
                window.range = QV_TRY(read_window_pair(value));
            } else if (key == "unit") {
                window.unit = QV_TRY(read_window_unit(value));
            }
        }
        return window;
    }
    // Positional form [documents, range, unit]. Each element is read before the next length check,
    // so a bad first element is reported even in a short array. Elements past the third are not
    // read.
    if (const bson::Array* a = v.as_array()) {
        if (a->size() < 1)
            return common::err(ReadError::invalid_length(0, "struct Window with 3 elements"));
        window.documents = QV_TRY(read_window_pair((*a)[0]));
        if (a->size() < 2)
            return common::err(ReadError::invalid_length(1, "struct Window with 3 elements"));
        window.range = QV_TRY(read_window_pair((*a)[1]));
        if (a->size() < 3)
            return common::err(ReadError::invalid_length(2, "struct Window with 3 elements"));
        window.unit = QV_TRY(read_window_unit((*a)[2]));
        return window;
    }
    switch (v.type()) {
        case bson::ElementType::Double:
        case bson::ElementType::String:
        case bson::ElementType::Boolean:
        case bson::ElementType::Null:
        case bson::ElementType::Int32:
        case bson::ElementType::Int64:
            return common::err(ReadError::invalid_type(describe_value(v), "struct Window"));
        case bson::ElementType::Binary:
            if (v.as_binary()->subtype == bson::BinarySubtype::Generic) {
                return common::err(ReadError::invalid_type(describe_value(v), "struct Window"));
            }
            return window;
        default:
            return window;
    }
}

ReadResult<Window> read_window(const Content& c) {
    // The buffered content is turned into a BSON value first, and the window is read from that
    // value.
    auto value = QV_TRY(read_plain_value(c));
    return read_window_value(value);
}

}  // namespace

ReadResult<SetWindowFieldsOutput> Reader<SetWindowFieldsOutput>::read(const Content& c,
                                                                      ReadContext& ctx) {
    // An output is a map of one or two entries: the window operator, optionally with "window", in
    // either order.
    if (!c.is_map())
        return common::err(ReadError::invalid_type(c, WINDOW_OUTPUT_EXPECTED));
    const auto entries = c.entries();
    if (entries.empty()) {
        return common::err(ReadError::custom("setWindowFields output could not be parsed"));
    }
    // Only the first two entries are checked, because the length limit is enforced further down.
    for (std::size_t i = 0; i < std::min<std::size_t>(entries.size(), 2); ++i) {
        QV_TRY(ctx.check_plain(entries[i].value));
    }
    const Content::Entry* function = &entries[0];
    const Content::Entry* window = nullptr;
    if (entries.size() == 1) {
        if (!is_operator_key(function->key)) {
            return common::err(ReadError::custom(fmt::format(
                "expected window operator key to start with '$' but found '{}'", function->key)));
        }
    } else {
        const bool first = is_operator_key(entries[0].key);
        const bool second = is_operator_key(entries[1].key);
        if (first && second) {
            return common::err(ReadError::custom(fmt::format(
                "multiple window operators found: '{}' and '{}'", entries[0].key, entries[1].key)));
        }
        if (!first && !second)
            return common::err(ReadError::custom("no window operator found"));
        // For example, {"window": {...}, "$sum": 1} takes "$sum" as the function and the first
        // entry as the window.
        function = first ? &entries[0] : &entries[1];
        window = first ? &entries[1] : &entries[0];
        if (window->key != "window") {
            return common::err(ReadError::custom(
                fmt::format("expected key 'window' but found '{}'", window->key)));
        }
    }
    SetWindowFieldsOutput output;
    output.window_func =
        QV_TRY(detail::read<Box<Expression>>(ctx.single_entry_document(*function), ctx));
    if (window != nullptr)
        output.window = QV_TRY(read_window(window->value));
    // Checked after the function and window are read, so an error in either of those is reported
    // before a third entry.
    if (entries.size() > 2) {
        return common::err(ReadError::invalid_length(entries.size(), "2 elements in map"));
    }
    return output;
}

ReadResult<Window> Reader<Window>::read(const Content& c, ReadContext&) {
    // The context is not used; this follows the same path as a window inside an output.
    return read_window(c);
}

ReadResult<DensifyRangeBounds> Reader<DensifyRangeBounds>::read(const Content& c,
                                                                ReadContext& ctx) {
    using K = DensifyRangeBoundsKind;
    const auto keyword = [](const Content& c,
                            ReadContext& ctx) -> std::optional<DensifyRangeBounds> {
        static constexpr std::string_view KEYWORDS[] = {"full", "partition"};
        const auto index = ctx.attempt(c, Form::DensifyBoundsKeyword,
                                       [&] { return read_unit_keyword(c, KEYWORDS); });
        if (!index)
            return std::nullopt;
        // Position 0 ("full") gives Full, and position 1 ("partition") gives Partition.
        return *index == 0 ? DensifyRangeBounds(as<K::Full>) : DensifyRangeBounds(as<K::Partition>);
    };
    return read_untagged<DensifyRangeBounds>(
        c, ctx, "DensifyRangeBounds", keyword,
        variant_form<DensifyRangeBounds, K::Array, BsonPair>(Form::DensifyBoundsArray));
}

ReadResult<FillOutput> Reader<FillOutput>::read(const Content& c, ReadContext& ctx) {
    static constexpr std::string_view KEYWORDS[] = {"value", "method"};
    const auto [index, body] = QV_TRY(read_newtype_keyword(c, KEYWORDS));
    // Keyword 0 ("value") reads the body as an expression; keyword 1 ("method") reads it as a
    // FillMethod.
    if (index == 0) {
        return FillOutput(as<FillOutputKind::Value>, QV_TRY(detail::read<Expression>(*body, ctx)));
    }
    return FillOutput(as<FillOutputKind::Method>, QV_TRY(detail::read<FillMethod>(*body, ctx)));
}

ReadResult<FillMethod> Reader<FillMethod>::read(const Content& c, ReadContext&) {
    static constexpr std::string_view KEYWORDS[] = {"linear", "locf"};
    const std::size_t index = QV_TRY(read_unit_keyword(c, KEYWORDS));
    // "linear" gives 0 and "locf" gives 1, which are cast straight to FillMethod.
    return static_cast<FillMethod>(index);
}

}  // namespace agg_ast::definitions::detail
