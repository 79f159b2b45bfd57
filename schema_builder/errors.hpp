/*
 * Two error types built as a kind enum plus a payload variant, made only through static factories
 * because the constructors are private. Each factory picks the payload alternative that to_string
 * in errors.cpp reads back for its kind. Library errors carry a collection name, a reason or a
 * driver error; orchestration errors may also carry a schema error, a namespace pattern error, or
 * a list name paired with a pattern.
 */
#pragma once
// The errors of the schema builder: the sampling library's (partitioning and the sampling loop)
// and the orchestration's (the build, its databases and stored schemas).

#include <string>
#include <utility>
#include <variant>

#include "schema_builder/glob.hpp"
#include "vantudb/error/error.hpp"
#include "vantusql/schema/definitions.hpp"

namespace schema_builder {

namespace library::errors {

// Errors of the sampling library; the payload is a text or a driver error.
class Error {
  public:
    enum class Kind : unsigned char {
        JsonSchemaFailure,
        BsonFailure,
        CollectionStats,
        Bounds,
        NoTimeField,
        NoCountField,
        EmptyCollection,
        DataService,
        InvalidStats,
    };

    // The empty text payload makes collection() return an empty string for these kinds.
    static Error json_schema_failure() { return Error(Kind::JsonSchemaFailure, {}); }
    static Error bson_failure() { return Error(Kind::BsonFailure, {}); }
    static Error collection_stats(std::string collection) {
        return Error(Kind::CollectionStats, std::move(collection));
    }
    static Error bounds(std::string collection) {
        return Error(Kind::Bounds, std::move(collection));
    }
    static Error no_time_field(std::string collection) {
        return Error(Kind::NoTimeField, std::move(collection));
    }
    static Error no_count_field(std::string collection) {
        return Error(Kind::NoCountField, std::move(collection));
    }
    static Error empty_collection(std::string collection) {
        return Error(Kind::EmptyCollection, std::move(collection));
    }
    // The only factory storing a driver error, so driver_error() is non-null exactly for
    // Kind::DataService.
    static Error data_service(vantudb::error::Error error) {
        return Error(Kind::DataService, std::move(error));
    }
    // Storage statistics of an unusable shape; the text says what is wrong with them.
    static Error invalid_stats(std::string reason) {
        return Error(Kind::InvalidStats, std::move(reason));
    }

    Kind kind() const { return kind_; }
    // The collection named by the kinds that carry one (the reason of InvalidStats), else empty.
    const std::string& collection() const;
    // Null for every kind but DataService.
    const vantudb::error::Error* driver_error() const {
        return std::get_if<vantudb::error::Error>(&payload_);
    }

    std::string to_string() const;

  private:
    using Payload = std::variant<std::string, vantudb::error::Error>;
    Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

}  // namespace library::errors

namespace orchestration::errors {

// An include pattern half that cannot serve the double-underscore test.
class NamespacePatternError {
  public:
    // Says which payload alternative is held: a PatternError or the unclosed text.
    enum class Kind : unsigned char { PatternError, UnclosedBracket };

    static NamespacePatternError pattern_error(glob::PatternError error) {
        return NamespacePatternError(Kind::PatternError, std::move(error));
    }
    static NamespacePatternError unclosed_bracket(std::string part) {
        return NamespacePatternError(Kind::UnclosedBracket, std::move(part));
    }

    Kind kind() const { return kind_; }
    std::string to_string() const;
    // Equal when kind and payload match.
    bool operator==(const NamespacePatternError&) const = default;

  private:
    NamespacePatternError(Kind kind, std::variant<glob::PatternError, std::string> payload)
        : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::variant<glob::PatternError, std::string> payload_;
};

// Errors of the orchestration; the payload alternative depends on the kind.
class Error {
  public:
    enum class Kind : unsigned char {
        JsonSchemaFailure,
        BsonFailure,
        CollectionStats,
        Bounds,
        NoTimeField,
        NoCountField,
        EmptyCollection,
        NoIdInSample,
        DataService,
        SchemaError,
        NoCollection,
        InvalidInitialSchema,
        NamespacePattern,
        InvalidPatternFormat,
        Other,
    };

    // The kinds that carry one text.
    static Error with_text(Kind kind, std::string text) { return Error(kind, std::move(text)); }
    // Stores an empty string, so a kind whose message reads text() renders with an empty name.
    static Error plain(Kind kind) { return Error(kind, std::string()); }
    static Error data_service(vantudb::error::Error error) {
        return Error(Kind::DataService, std::move(error));
    }
    static Error schema_error(vantusql::schema::definitions::Error error) {
        return Error(Kind::SchemaError, std::move(error));
    }
    static Error namespace_pattern(NamespacePatternError error) {
        return Error(Kind::NamespacePattern, std::move(error));
    }
    // The pair keeps the list name first and the offending pattern second.
    static Error invalid_pattern_format(std::string list_name, std::string pattern) {
        return Error(Kind::InvalidPatternFormat,
                     std::pair<std::string, std::string>(std::move(list_name), std::move(pattern)));
    }

    Kind kind() const { return kind_; }
    // Null for every kind but DataService.
    const vantudb::error::Error* driver_error() const {
        return std::get_if<vantudb::error::Error>(&payload_);
    }
    std::string to_string() const;

  private:
    using Payload =
        std::variant<std::string, vantudb::error::Error, vantusql::schema::definitions::Error,
                     NamespacePatternError, std::pair<std::string, std::string>>;
    // Private, so no kind can be paired with a payload outside the factories.
    Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

}  // namespace orchestration::errors

}  // namespace schema_builder
