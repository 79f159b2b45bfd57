/*
 * Declares, for each record type of the pipeline tree, a RecordSpec specialization holding the
 * type's name as a string, whether it is read by its table (Rules) or by its own reader (Custom),
 * and a compile-time field table. Each row pairs a member pointer with a debug name, an optional
 * BSON key, a presence and, for a few fields, a reader that replaces the default one. A row with a
 * single string uses it as both debug name and key. The macro is undefined at the end, so
 * includers of this header cannot use it.
 */
#pragma once
// The field table of every record of the pipeline tree (internal to agg_ast/ast).
//
// A table lists the fields in declaration order with their debug names, their BSON keys and
// their presence. It drives the record rules of the readers (Reading::Rules) and the debug text
// of every record; records with a reader of their own (Reading::Custom) use it for the debug
// text only.

#include <string_view>

#include "agg_ast/ast/definitions.hpp"
#include "agg_ast/ast/detail/reading.hpp"

namespace agg_ast::definitions::detail {

// Short aliases keep each table row to a line or two. REQ is written out only in Namespace, where
// key, presence and a fourth string all follow the debug name.
inline constexpr Presence REQ = Presence::Required;
inline constexpr Presence OPT = Presence::Optional;
// DEFAULTED is a third presence, distinct from OPT; in these tables only Zip's use_longest_length
// uses it.
inline constexpr Presence DEFAULTED = Presence::Defaulted;

// Each use specializes RecordSpec, so it must sit inside this namespace and be followed by a
// semicolon. For example, AGG_AST_RECORD(Sample, Rules, field<&Sample::size>("size")) yields name
// "Sample" from the stringized type, reading Reading::Rules and a one-row table. With no field
// arguments, as for EmptyDoc, field_table is called with an empty list.
#define AGG_AST_RECORD(Type, how, ...)                          \
    template <>                                                 \
    struct RecordSpec<Type> {                                   \
        static constexpr std::string_view name = #Type;         \
        static constexpr Reading reading = Reading::how;        \
        static constexpr auto fields = field_table(__VA_ARGS__); \
    }

// An optional expression whose null is the value null, not an absent field (the document
// form only: an array element cannot be left out, so there null is "none").
ReadResult<std::optional<Box<Expression>>> read_present_expression(const Content& c,
                                                                   ReadContext& ctx);

// An optional expression read inside a query (ReadContext::in_query).
ReadResult<std::optional<Box<Expression>>> read_query_expression(const Content& c,
                                                                 ReadContext& ctx);

// Operator arguments.
AGG_AST_RECORD(UntaggedOperator, Custom, field<&UntaggedOperator::op>("op"),
               field<&UntaggedOperator::args>("args"));
// With two strings, the first is the debug name and the second the BSON key, e.g. init_args is
// read from "initArgs". init_args and finalize may be absent, yet accumulate_args is required even
// though its init counterpart is not.
AGG_AST_RECORD(Accumulator, Rules, field<&Accumulator::init>("init"),
               field<&Accumulator::init_args>("init_args", "initArgs", OPT),
               field<&Accumulator::accumulate>("accumulate"),
               field<&Accumulator::accumulate_args>("accumulate_args", "accumulateArgs"),
               field<&Accumulator::merge>("merge"), field<&Accumulator::finalize>("finalize", OPT),
               field<&Accumulator::lang>("lang"));
// Top and Bottom have the same two required rows, sortBy and output.
AGG_AST_RECORD(Top, Rules, field<&Top::sort_by>("sort_by", "sortBy"),
               field<&Top::output>("output"));
AGG_AST_RECORD(Bottom, Rules, field<&Bottom::sort_by>("sort_by", "sortBy"),
               field<&Bottom::output>("output"));
// The N form adds n but has a Custom reader, so this table only sets the order and names of its
// debug text.
AGG_AST_RECORD(TopBottomN, Custom, field<&TopBottomN::sort_by>("sort_by", "sortBy"),
               field<&TopBottomN::output>("output"), field<&TopBottomN::n>("n"));
AGG_AST_RECORD(Median, Rules, field<&Median::input>("input"), field<&Median::method>("method"));
// Row order is declaration order and thus debug order: p comes between input and method.
AGG_AST_RECORD(Percentile, Rules, field<&Percentile::input>("input"), field<&Percentile::p>("p"),
               field<&Percentile::method>("method"));
AGG_AST_RECORD(NArrayOp, Rules, field<&NArrayOp::input>("input"), field<&NArrayOp::n>("n"));
// arg_is_possibly_doc has a single string, so its BSON key is the snake-case debug name itself.
AGG_AST_RECORD(SqlAccumulator, Rules, field<&SqlAccumulator::distinct>("distinct"),
               field<&SqlAccumulator::var>("var"),
               field<&SqlAccumulator::arg_is_possibly_doc>("arg_is_possibly_doc", OPT));
// unit is optional here and in Integral; input is required in both.
AGG_AST_RECORD(Derivative, Rules, field<&Derivative::input>("input"),
               field<&Derivative::unit>("unit", OPT));
AGG_AST_RECORD(Integral, Rules, field<&Integral::input>("input"),
               field<&Integral::unit>("unit", OPT));
// The member default_ is shown and read under the name "default".
AGG_AST_RECORD(Shift, Rules, field<&Shift::output>("output"), field<&Shift::by>("by"),
               field<&Shift::default_>("default", OPT));
AGG_AST_RECORD(ExpMovingAvg, Custom, field<&ExpMovingAvg::input>("input"),
               field<&ExpMovingAvg::opt>("opt"));
// The table has no rows; anything read for this record is up to its Custom reader.
AGG_AST_RECORD(EmptyDoc, Custom);
// timezone here uses the default reader for an optional expression, unlike the date records below
// that route it through read_present_expression.
AGG_AST_RECORD(DateExpression, Custom, field<&DateExpression::date>("date"),
               field<&DateExpression::timezone>("timezone", OPT));
// With read_present_expression, {"timezone": null} keeps a null expression instead of being taken
// as no timezone. A missing key still leaves the field absent.
AGG_AST_RECORD(DateToParts, Rules, field<&DateToParts::date>("date"),
               field<&DateToParts::timezone, read_present_expression>("timezone", OPT),
               field<&DateToParts::iso8601, read_present_expression>("iso8601", OPT));
// Every row is OPT, so the table itself requires nothing; any further demand on which parts appear
// is made by the Custom reader.
AGG_AST_RECORD(DateFromParts, Custom, field<&DateFromParts::year>("year", OPT),
               field<&DateFromParts::iso_week_year>("iso_week_year", "isoWeekYear", OPT),
               field<&DateFromParts::month>("month", OPT),
               field<&DateFromParts::iso_week>("iso_week", "isoWeek", OPT),
               field<&DateFromParts::day>("day", OPT),
               field<&DateFromParts::iso_day_of_week>("iso_day_of_week", "isoDayOfWeek", OPT),
               field<&DateFromParts::hour>("hour", OPT),
               field<&DateFromParts::minute>("minute", OPT),
               field<&DateFromParts::second>("second", OPT),
               field<&DateFromParts::millisecond>("millisecond", OPT),
               field<&DateFromParts::timezone>("timezone", OPT));
// Only dateString is required; format, timezone, onError and onNull may be left out.
AGG_AST_RECORD(DateFromString, Custom,
               field<&DateFromString::date_string>("date_string", "dateString"),
               field<&DateFromString::format>("format", OPT),
               field<&DateFromString::timezone>("timezone", OPT),
               field<&DateFromString::on_error>("on_error", "onError", OPT),
               field<&DateFromString::on_null>("on_null", "onNull", OPT));
// Unlike DateFromString, this record has an onNull but no onError row.
AGG_AST_RECORD(DateToString, Custom, field<&DateToString::date>("date"),
               field<&DateToString::format>("format", OPT),
               field<&DateToString::timezone>("timezone", OPT),
               field<&DateToString::on_null>("on_null", "onNull", OPT));
// DateAdd and DateSubtract have identical rows: startDate, unit and amount are required, and only
// timezone keeps a present null.
AGG_AST_RECORD(DateAdd, Rules, field<&DateAdd::start_date>("start_date", "startDate"),
               field<&DateAdd::unit>("unit"), field<&DateAdd::amount>("amount"),
               field<&DateAdd::timezone, read_present_expression>("timezone", OPT));
AGG_AST_RECORD(DateSubtract, Rules, field<&DateSubtract::start_date>("start_date", "startDate"),
               field<&DateSubtract::unit>("unit"), field<&DateSubtract::amount>("amount"),
               field<&DateSubtract::timezone, read_present_expression>("timezone", OPT));
// Both optional fields, timezone and startOfWeek, go through read_present_expression, so an
// explicit null survives reading.
AGG_AST_RECORD(DateDiff, Rules, field<&DateDiff::start_date>("start_date", "startDate"),
               field<&DateDiff::end_date>("end_date", "endDate"), field<&DateDiff::unit>("unit"),
               field<&DateDiff::timezone, read_present_expression>("timezone", OPT),
               field<&DateDiff::start_of_week, read_present_expression>("start_of_week",
                                                                        "startOfWeek", OPT));
// binSize joins timezone and startOfWeek as optional fields whose null is kept as a value.
AGG_AST_RECORD(DateTrunc, Rules, field<&DateTrunc::date>("date"), field<&DateTrunc::unit>("unit"),
               field<&DateTrunc::bin_size, read_present_expression>("bin_size", "binSize", OPT),
               field<&DateTrunc::timezone, read_present_expression>("timezone", OPT),
               field<&DateTrunc::start_of_week, read_present_expression>("start_of_week",
                                                                         "startOfWeek", OPT));
AGG_AST_RECORD(Trim, Custom, field<&Trim::input>("input"), field<&Trim::chars>("chars", OPT));
AGG_AST_RECORD(Replace, Rules, field<&Replace::input>("input"), field<&Replace::find>("find"),
               field<&Replace::replacement>("replacement"));
AGG_AST_RECORD(RegexAggExpression, Rules, field<&RegexAggExpression::input>("input"),
               field<&RegexAggExpression::regex>("regex"),
               field<&RegexAggExpression::options>("options", OPT));
AGG_AST_RECORD(Like, Rules, field<&Like::input>("input"), field<&Like::pattern>("pattern"),
               field<&Like::escape>("escape", OPT));
// Convert has its own reader and optional onNull and onError, whereas SqlConvert below is read by
// its table and requires both.
AGG_AST_RECORD(Convert, Custom, field<&Convert::input>("input"), field<&Convert::to>("to"),
               field<&Convert::format>("format", OPT),
               field<&Convert::on_null>("on_null", "onNull", OPT),
               field<&Convert::on_error>("on_error", "onError", OPT));
AGG_AST_RECORD(SqlConvert, Rules, field<&SqlConvert::input>("input"), field<&SqlConvert::to>("to"),
               field<&SqlConvert::on_null>("on_null", "onNull"),
               field<&SqlConvert::on_error>("on_error", "onError"));
// onError has no OPT, so a document without it fails the Rules reader.
AGG_AST_RECORD(SqlDivide, Rules, field<&SqlDivide::dividend>("dividend"),
               field<&SqlDivide::divisor>("divisor"),
               field<&SqlDivide::on_error>("on_error", "onError"));
// The members if_ and else_ are named and keyed "if" and "else".
AGG_AST_RECORD(Cond, Custom, field<&Cond::if_>("if"), field<&Cond::then>("then"),
               field<&Cond::else_>("else"));
AGG_AST_RECORD(SwitchCase, Rules, field<&SwitchCase::case_>("case"),
               field<&SwitchCase::then>("then"));
// A null "default" reads as a null expression, which is a real default branch, not an absent one.
AGG_AST_RECORD(Switch, Custom, field<&Switch::branches>("branches"),
               field<&Switch::default_, read_present_expression>("default", OPT));
// The debug name is "inside" while the BSON key is "in"; Map and Reduce follow the same pattern.
AGG_AST_RECORD(Let, Rules, field<&Let::vars>("vars"), field<&Let::inside>("inside", "in"));
AGG_AST_RECORD(Function, Rules, field<&Function::body>("body"), field<&Function::args>("args"),
               field<&Function::lang>("lang"));
AGG_AST_RECORD(GetField, Custom, field<&GetField::field>("field"),
               field<&GetField::input>("input"));
AGG_AST_RECORD(SetField, Custom, field<&SetField::field>("field"), field<&SetField::input>("input"),
               field<&SetField::value>("value"));
AGG_AST_RECORD(UnsetField, Custom, field<&UnsetField::field>("field"),
               field<&UnsetField::input>("input"));
// The debug name "_as" maps to key "as"; both it and limit are optional, while input and cond are
// required.
AGG_AST_RECORD(Filter, Rules, field<&Filter::input>("input"), field<&Filter::_as>("_as", "as", OPT),
               field<&Filter::cond>("cond"), field<&Filter::limit>("limit", OPT));
AGG_AST_RECORD(Map, Rules, field<&Map::input>("input"), field<&Map::_as>("_as", "as", OPT),
               field<&Map::inside>("inside", "in"));
AGG_AST_RECORD(Reduce, Rules, field<&Reduce::input>("input"),
               field<&Reduce::initial_value>("initial_value", "initialValue"),
               field<&Reduce::inside>("inside", "in"));
AGG_AST_RECORD(SortArray, Rules, field<&SortArray::input>("input"),
               field<&SortArray::sort_by>("sort_by", "sortBy"));
// use_longest_length is marked DEFAULTED rather than OPT, while defaults stays OPT.
AGG_AST_RECORD(Zip, Rules, field<&Zip::inputs>("inputs"),
               field<&Zip::use_longest_length>("use_longest_length", "useLongestLength", DEFAULTED),
               field<&Zip::defaults>("defaults", OPT));
// Only pipeline is required; db, collection, let and outputPath may all be absent.
AGG_AST_RECORD(Subquery, Rules, field<&Subquery::db>("db", OPT),
               field<&Subquery::collection>("collection", OPT),
               field<&Subquery::let_bindings>("let_bindings", "let", OPT),
               field<&Subquery::output_path>("output_path", "outputPath", OPT),
               field<&Subquery::pipeline>("pipeline"));
// All four rows are required, so a Rules read fails on any missing one.
AGG_AST_RECORD(SubqueryComparison, Rules, field<&SubqueryComparison::op>("op"),
               field<&SubqueryComparison::modifier>("modifier"),
               field<&SubqueryComparison::arg>("arg"),
               field<&SubqueryComparison::subquery>("subquery"));
// Same as Subquery but without outputPath.
AGG_AST_RECORD(SubqueryExists, Rules, field<&SubqueryExists::db>("db", OPT),
               field<&SubqueryExists::collection>("collection", OPT),
               field<&SubqueryExists::let_bindings>("let_bindings", "let", OPT),
               field<&SubqueryExists::pipeline>("pipeline"));

// The match language.
AGG_AST_RECORD(MatchExpr, Rules, field<&MatchExpr::expr>("expr", "$expr"));
// The match records below marked Custom use these tables for debug text only.
AGG_AST_RECORD(MatchArrayQuery, Custom, field<&MatchArrayQuery::query>("query"));
AGG_AST_RECORD(MatchNot, Custom, field<&MatchNot::field>("field"), field<&MatchNot::expr>("expr"));
AGG_AST_RECORD(MatchRegex, Custom, field<&MatchRegex::field>("field"),
               field<&MatchRegex::pattern>("pattern"), field<&MatchRegex::options>("options"));
AGG_AST_RECORD(MatchElement, Custom, field<&MatchElement::field>("field"),
               field<&MatchElement::query>("query"));
// The BSON key is the operator "$where" itself rather than a plain field name; MatchJsonSchema,
// MatchText, MatchComment and MatchExpr above key their fields the same way.
AGG_AST_RECORD(MatchWhere, Rules, field<&MatchWhere::code>("code", "$where"));
AGG_AST_RECORD(MatchJsonSchema, Rules, field<&MatchJsonSchema::schema>("schema", "$jsonSchema"));
// Only "$search" is required; language and the two sensitivity flags are optional.
AGG_AST_RECORD(MatchTextContents, Rules, field<&MatchTextContents::search>("search", "$search"),
               field<&MatchTextContents::language>("language", "$language", OPT),
               field<&MatchTextContents::case_sensitive>("case_sensitive", "$caseSensitive", OPT),
               field<&MatchTextContents::diacritic_sensitive>("diacritic_sensitive",
                                                              "$diacriticSensitive", OPT));
AGG_AST_RECORD(MatchText, Rules, field<&MatchText::expr>("expr", "$text"));
AGG_AST_RECORD(MatchComment, Rules, field<&MatchComment::comment>("comment", "$comment"));
AGG_AST_RECORD(MatchField, Custom, field<&MatchField::field>("field"),
               field<&MatchField::ops>("ops"));

// Stage bodies.
AGG_AST_RECORD(Collection, Rules, field<&Collection::db>("db"),
               field<&Collection::collection>("collection"));
// Project, match and group stage bodies have Custom readers; their tables only give field order
// and debug names.
AGG_AST_RECORD(ProjectStage, Custom, field<&ProjectStage::items>("items"));
AGG_AST_RECORD(MatchStage, Custom, field<&MatchStage::expr>("expr"));
AGG_AST_RECORD(Group, Custom, field<&Group::keys>("keys"),
               field<&Group::aggregations>("aggregations"));
// joinType and pipeline are required. database, collection, let and condition may be left out.
AGG_AST_RECORD(Join, Rules, field<&Join::database>("database", OPT),
               field<&Join::collection>("collection", OPT),
               field<&Join::join_type>("join_type", "joinType"),
               field<&Join::let_body>("let_body", "let", OPT), field<&Join::pipeline>("pipeline"),
               field<&Join::condition>("condition", OPT));
// Unlike Join, every key field and "as" is required here; only database and collection are
// optional.
AGG_AST_RECORD(EquiJoin, Rules, field<&EquiJoin::database>("database", OPT),
               field<&EquiJoin::collection>("collection", OPT),
               field<&EquiJoin::join_type>("join_type", "joinType"),
               field<&EquiJoin::local_field>("local_field", "localField"),
               field<&EquiJoin::foreign_field>("foreign_field", "foreignField"),
               field<&EquiJoin::as_var>("as_var", "as"));
// path is the only required field; both flags may be absent.
AGG_AST_RECORD(UnwindExpr, Rules, field<&UnwindExpr::path>("path"),
               field<&UnwindExpr::include_array_index>("include_array_index", "includeArrayIndex",
                                                       OPT),
               field<&UnwindExpr::preserve_null_and_empty_arrays>("preserve_null_and_empty_arrays",
                                                                  "preserveNullAndEmptyArrays",
                                                                  OPT));
// Each row spells out key and REQ so that a fourth string ("db", "coll") can follow.
AGG_AST_RECORD(Namespace, Rules, field<&Namespace::database>("database", "database", REQ, "db"),
               field<&Namespace::collection>("collection", "collection", REQ, "coll"));
// from is optional here and in SubqueryLookup, but required in EqualityLookup.
AGG_AST_RECORD(ConciseSubqueryLookup, Rules, field<&ConciseSubqueryLookup::from>("from", OPT),
               field<&ConciseSubqueryLookup::local_field>("local_field", "localField"),
               field<&ConciseSubqueryLookup::foreign_field>("foreign_field", "foreignField"),
               field<&ConciseSubqueryLookup::let_body>("let_body", "let", OPT),
               field<&ConciseSubqueryLookup::pipeline>("pipeline"),
               field<&ConciseSubqueryLookup::as_var>("as_var", "as"));
AGG_AST_RECORD(EqualityLookup, Rules, field<&EqualityLookup::from>("from"),
               field<&EqualityLookup::local_field>("local_field", "localField"),
               field<&EqualityLookup::foreign_field>("foreign_field", "foreignField"),
               field<&EqualityLookup::as_var>("as_var", "as"));
AGG_AST_RECORD(SubqueryLookup, Rules, field<&SubqueryLookup::from>("from", OPT),
               field<&SubqueryLookup::let_body>("let_body", "let", OPT),
               field<&SubqueryLookup::pipeline>("pipeline"),
               field<&SubqueryLookup::as_var>("as_var", "as"));
// All three rows are OPT, so the table requires no bound.
AGG_AST_RECORD(Window, Custom, field<&Window::documents>("documents", OPT),
               field<&Window::range>("range", OPT), field<&Window::unit>("unit", OPT));
AGG_AST_RECORD(SetWindowFieldsOutput, Custom,
               field<&SetWindowFieldsOutput::window_func>("window_func"),
               field<&SetWindowFieldsOutput::window>("window", OPT));
// Only output is required; partitionBy and sortBy may be absent.
AGG_AST_RECORD(SetWindowFields, Rules,
               field<&SetWindowFields::partition_by>("partition_by", "partitionBy", OPT),
               field<&SetWindowFields::sort_by>("sort_by", "sortBy", OPT),
               field<&SetWindowFields::output>("output"));
// A null "default" is a bucket for null-valued documents, not an absent default: it is kept.
// That holds for the document form, which can leave the key out; in the array form, which
// cannot, a null element is no default (read_record_array).
inline ReadResult<std::optional<bson::Value>> read_present_value(const Content& c, ReadContext&) {
    // The result is always an engaged optional, even for a BSON null, which keeps a null "default"
    // distinct from a missing key. QV_TRY passes a read failure on. The unnamed ReadContext is
    // unused; it is there only to fit the reader signature.
    return std::optional<bson::Value>(QV_TRY(read_plain_value(c)));
}

// default goes through read_present_value, so {"default": null} keeps a null bucket value.
AGG_AST_RECORD(Bucket, Rules, field<&Bucket::group_by>("group_by", "groupBy"),
               field<&Bucket::boundaries>("boundaries"),
               field<&Bucket::default_, read_present_value>("default", OPT),
               field<&Bucket::output>("output", OPT));
// groupBy and buckets are required; output and granularity are optional.
AGG_AST_RECORD(BucketAuto, Rules, field<&BucketAuto::group_by>("group_by", "groupBy"),
               field<&BucketAuto::buckets>("buckets"), field<&BucketAuto::output>("output", OPT),
               field<&BucketAuto::granularity>("granularity", OPT));
AGG_AST_RECORD(DensifyRange, Rules, field<&DensifyRange::step>("step"),
               field<&DensifyRange::bounds>("bounds"), field<&DensifyRange::unit>("unit", OPT));
AGG_AST_RECORD(Densify, Rules, field<&Densify::field>("field"),
               field<&Densify::partition_by_fields>("partition_by_fields", "partitionByFields",
                                                    OPT),
               field<&Densify::range>("range"));
// Every row but output is optional, including both partition forms.
AGG_AST_RECORD(Fill, Rules, field<&Fill::partition_by>("partition_by", "partitionBy", OPT),
               field<&Fill::partition_by_fields>("partition_by_fields", "partitionByFields", OPT),
               field<&Fill::sort_by>("sort_by", "sortBy", OPT), field<&Fill::output>("output"));
AGG_AST_RECORD(GeoJSON, Rules, field<&GeoJSON::type>("type"),
               field<&GeoJSON::coordinates>("coordinates"));
// Only distanceField and near are required; all seven other rows are OPT.
AGG_AST_RECORD(GeoNear, Rules, field<&GeoNear::distance_field>("distance_field", "distanceField"),
               field<&GeoNear::distance_multiplier>("distance_multiplier", "distanceMultiplier",
                                                    OPT),
               field<&GeoNear::include_locs>("include_locs", "includeLocs", OPT),
               field<&GeoNear::key>("key", OPT),
               field<&GeoNear::max_distance>("max_distance", "maxDistance", OPT),
               field<&GeoNear::min_distance>("min_distance", "minDistance", OPT),
               field<&GeoNear::near>("near"), field<&GeoNear::query>("query", OPT),
               field<&GeoNear::spherical>("spherical", OPT));
AGG_AST_RECORD(Sample, Rules, field<&Sample::size>("size"));
// Both rows are optional, so the table accepts an empty document.
AGG_AST_RECORD(UnionWithPipeline, Rules, field<&UnionWithPipeline::coll>("coll", OPT),
               field<&UnionWithPipeline::pipeline>("pipeline", OPT));
AGG_AST_RECORD(RankFusionInput, Rules, field<&RankFusionInput::pipelines>("pipelines"));
AGG_AST_RECORD(RankFusionCombination, Rules, field<&RankFusionCombination::weights>("weights"));
// input is required; combination and scoreDetails may be absent.
AGG_AST_RECORD(RankFusion, Rules, field<&RankFusion::input>("input"),
               field<&RankFusion::combination>("combination", OPT),
               field<&RankFusion::score_details>("score_details", "scoreDetails", OPT));
// restrictSearchWithMatch is read by read_query_expression, which reads the expression inside a
// query context rather than as a plain aggregation expression.
AGG_AST_RECORD(GraphLookup, Rules, field<&GraphLookup::from>("from"),
               field<&GraphLookup::start_with>("start_with", "startWith"),
               field<&GraphLookup::connect_from_field>("connect_from_field", "connectFromField"),
               field<&GraphLookup::connect_to_field>("connect_to_field", "connectToField"),
               field<&GraphLookup::as_var>("as_var", "as"),
               field<&GraphLookup::max_depth>("max_depth", "maxDepth", OPT),
               field<&GraphLookup::depth_field>("depth_field", "depthField", OPT),
               field<&GraphLookup::restrict_search_with_match, read_query_expression>(
                   "restrict_search_with_match", "restrictSearchWithMatch", OPT));

#undef AGG_AST_RECORD

}  // namespace agg_ast::definitions::detail
