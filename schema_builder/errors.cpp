/*
 * Renders both error types as display text. Each switches on its kind and fills a message from the
 * payload alternative its factory stored; NamespacePatternError explains a bad glob pattern. The
 * library's collection() falls back to an empty string on another alternative, while the
 * orchestration's std::get throws std::bad_variant_access on a mismatch.
 */
#include "schema_builder/errors.hpp"

#include <fmt/format.h>

namespace schema_builder {

namespace library::errors {

const std::string& Error::collection() const {
    // A static empty string lets a reference be returned when the payload holds a driver error.
    static const std::string NONE;
    const auto* text = std::get_if<std::string>(&payload_);
    return text != nullptr ? *text : NONE;
}

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::JsonSchemaFailure:
            return "JsonSchemaFailure";
        case Kind::BsonFailure:
            return "BsonFailure";
        case Kind::CollectionStats:
            return fmt::format("Unable to get collection stats for {}", collection());
        case Kind::Bounds:
            return fmt::format("Unable to get bounds for collection: {}", collection());
        case Kind::NoTimeField:
            return fmt::format("No timeField specified for timeseries collection '{}'",
                               collection());
        case Kind::NoCountField:
            return fmt::format("No count field specified for collection '{}'", collection());
        case Kind::EmptyCollection:
            return fmt::format("Collection {} appears to be empty", collection());
        case Kind::DataService:
            // driver_error() is non-null here because data_service() is the only factory that
            // makes this kind, and it stores a driver error.
            return fmt::format("Error in DataService: {}", driver_error()->to_string());
        case Kind::InvalidStats:
            // The reason text is the whole message.
            return collection();
    }
    // Reached only for a value outside the enumerators.
    return {};
}

}  // namespace library::errors

namespace orchestration::errors {

std::string NamespacePatternError::to_string() const {
    // pattern_error() stores a PatternError; otherwise the payload is the text from
    // unclosed_bracket().
    if (const auto* error = std::get_if<glob::PatternError>(&payload_)) {
        return fmt::format("The following error occurred while trying to make a glob::Pattern: {}",
                           error->to_string());
    }
    return fmt::format(
        "The glob::Pattern `{}` has an opening bracket (\"[\") without a closing bracket (\"]\")",
        std::get<std::string>(payload_));
}

std::string Error::to_string() const {
    // Throws std::bad_variant_access unless the error was made by with_text() or plain(), so those
    // must be used only with kinds whose case reads text().
    const auto text = [this]() -> const std::string& { return std::get<std::string>(payload_); };
    switch (kind_) {
        case Kind::JsonSchemaFailure:
            return "JsonSchemaFailure";
        case Kind::BsonFailure:
            return "BsonFailure";
        case Kind::CollectionStats:
            return fmt::format("Unable to get collection stats for {}", text());
        case Kind::Bounds:
            return fmt::format("Unable to get bounds for collection: {}", text());
        case Kind::NoTimeField:
            return fmt::format("No timeField specified for timeseries collection '{}'", text());
        case Kind::NoCountField:
            return fmt::format("No count field specified for collection '{}'", text());
        case Kind::EmptyCollection:
            return fmt::format("Collection {} appears to be empty", text());
        // plain() stores an empty string that this case ignores.
        case Kind::NoIdInSample:
            return "NoIdInSample";
        case Kind::DataService:
            return fmt::format("Error in DataService: {}",
                               std::get<vantudb::error::Error>(payload_).to_string());
        case Kind::SchemaError:
            return fmt::format("Schema Error {}",
                               std::get<vantusql::schema::definitions::Error>(payload_).message());
        case Kind::NoCollection:
            return fmt::format("NoCollection {}", text());
        case Kind::InvalidInitialSchema:
            return fmt::format("Initial schema for {} is not valid", text());
        case Kind::NamespacePattern:
            return fmt::format("Error when processing database pattern: {}",
                               std::get<NamespacePatternError>(payload_).to_string());
        case Kind::InvalidPatternFormat: {
            // For list "include" and pattern "abc" the message names both in backticks.
            const auto& [list, pattern] = std::get<std::pair<std::string, std::string>>(payload_);
            return fmt::format(
                "The `{}` contains the following invalid pattern: `{}`. All patterns must be in "
                "`<database_pattern>.<collection_pattern>` format",
                list, pattern);
        }
        case Kind::Other:
            // The stored text is the whole message; plain(Kind::Other) gives an empty one.
            return text();
    }
    return {};
}

}  // namespace orchestration::errors

}  // namespace schema_builder
