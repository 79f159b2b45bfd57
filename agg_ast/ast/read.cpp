/*
 * Entry points that turn BSON into tree types. A BSON value is first buffered into a
 * BufferedValue, whose root is then read by read_buffered. read_buffered reads with a ReadContext
 * over a scratch arena that exists for that single call. Any error is detached before it is
 * returned, so it never refers to the buffer or the arena. The explicit instantiations at the end
 * are the only types these templates can be used with.
 */
#include "agg_ast/ast/read.hpp"

#include "agg_ast/ast/detail/readers.hpp"

namespace agg_ast::definitions {

template <class T>
common::Result<T, ReadError> read_buffered(const Content& content) {
    // Synthesised documents and the memory of failed forms live for one top-level read.
    ContentArena scratch;
    detail::ReadContext ctx(scratch);
    auto result = detail::read<T>(content, ctx);
    // The error may describe a node of `content` or of `scratch`; the caller keeps neither.
    if (!result.ok())
        result.error().detach();
    // An error has already been detached at this point; a successful tree value is returned as the
    // reader built it.
    return result;
}

template <class T>
common::Result<T, ReadError> read_bson(const bson::Value& value) {
    // buffered is destroyed on return; this is safe only because read_buffered has already
    // detached any error that pointed into it.
    const BufferedValue buffered = QV_TRY(BufferedValue::from_bson(value));
    return read_buffered<T>(buffered.root());
}

common::Result<Stage, ReadError> read_stage(const bson::Document& stage) {
    const BufferedValue buffered = QV_TRY(BufferedValue::from_bson(stage));
    return read_buffered<Stage>(buffered.root());
}

// Each stage is buffered and read on its own; the first failing stage ends the loop, and its error
// is returned with no partial pipeline.
common::Result<std::vector<Stage>, ReadError> read_pipeline(const bson::Array& stages) {
    std::vector<Stage> pipeline;
    pipeline.reserve(stages.size());
    for (const bson::Value& stage : stages) {
        pipeline.push_back(QV_TRY(read_bson<Stage>(stage)));
    }
    return pipeline;
}

// Instantiates both readers for each type; a type not listed here would compile against the header
// but fail to link.
#define AGG_AST_INSTANTIATE(T)                                                      \
    template common::Result<T, ReadError> read_buffered<T>(const Content& content); \
    template common::Result<T, ReadError> read_bson<T>(const bson::Value& value);
AGG_AST_TREE_TYPES(AGG_AST_INSTANTIATE)
AGG_AST_INSTANTIATE(OperatorMap)
AGG_AST_INSTANTIATE(std::vector<Expression>)
AGG_AST_INSTANTIATE(OrderedMap<Expression>)
AGG_AST_INSTANTIATE(std::optional<OrderedMap<Expression>>)
AGG_AST_INSTANTIATE(Box<Expression>)
AGG_AST_INSTANTIATE(std::vector<Stage>)
AGG_AST_INSTANTIATE(OrderedMap<std::vector<Stage>>)
#undef AGG_AST_INSTANTIATE

}  // namespace agg_ast::definitions
