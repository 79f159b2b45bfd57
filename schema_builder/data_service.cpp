/*
 * Turns listCollections reply documents into CollectionInfo records. read checks the name and type
 * and maps the type string to its enum, then read_options parses the view source, pipeline and
 * time-series fields. Any field of the wrong type makes the whole entry nothing rather than partly
 * filled. Also builds the listing command.
 */
#include "schema_builder/data_service.hpp"

namespace schema_builder::library::data_service {

namespace {

// An optional text field: absence gives nothing; another type fails the entry. Null counts as
// absent only where `null_is_absent` says so (the time-series fields); elsewhere it is a value
// of the wrong type.
bool read_optional_text(const bson::Document& document, std::string_view key,
                        std::optional<std::string>& out, bool null_is_absent = false) {
    // On absence out is left untouched and true is returned, so callers tell missing from present
    // by out.
    const bson::Value* value = document.get(key);
    if (value == nullptr || (null_is_absent && value->is_null())) {
        return true;
    }
    const std::string* text = value->as_string();
    if (text == nullptr) {
        return false;
    }
    out = *text;
    return true;
}

// For example {viewOn: 5} or {pipeline: [1]} gives nothing for the whole options document.
std::optional<CollectionOptions> read_options(const bson::Document& document) {
    CollectionOptions options;
    std::optional<std::string> view_on;
    if (!read_optional_text(document, "viewOn", view_on)) {
        return std::nullopt;
    }
    // A missing viewOn becomes the empty string.
    options.view_on = view_on.value_or(std::string());
    if (const bson::Value* pipeline = document.get("pipeline")) {
        const bson::Array* stages = pipeline->as_array();
        if (stages == nullptr) {
            return std::nullopt;
        }
        // Each stage must be a document; one number among the stages rejects the entry.
        for (const bson::Value& stage : *stages) {
            const bson::Document* stage_document = stage.as_document();
            if (stage_document == nullptr) {
                return std::nullopt;
            }
            options.pipeline.push_back(*stage_document);
        }
    }
    // Here a null timeseries counts as absent, like a missing one.
    if (const bson::Value* timeseries = document.get("timeseries");
        timeseries != nullptr && !timeseries->is_null()) {
        const bson::Document* fields = timeseries->as_document();
        if (fields == nullptr) {
            return std::nullopt;
        }
        std::optional<std::string> time_field;
        TimeSeriesOptions series;
        // timeField is required and must be text; metaField may be missing or null but otherwise
        // must be text.
        if (!read_optional_text(*fields, "timeField", time_field) || !time_field ||
            !read_optional_text(*fields, "metaField", series.meta_field, true)) {
            return std::nullopt;
        }
        series.time_field = std::move(*time_field);
        options.timeseries = std::move(series);
    }
    return options;
}

}  // namespace

std::optional<CollectionInfo> CollectionInfo::read(const bson::Document& document) {
    CollectionInfo info;
    std::optional<std::string> name;
    std::optional<std::string> type;
    // Both fields are required; short-circuiting stops at the first missing or non-text one.
    if (!read_optional_text(document, "name", name) || !name ||
        !read_optional_text(document, "type", type) || !type) {
        return std::nullopt;
    }
    info.name = std::move(*name);
    if (*type == "collection") {
        info.collection_type = CollectionType::Collection;
    } else if (*type == "view") {
        info.collection_type = CollectionType::View;
    } else if (*type == "timeseries") {
        info.collection_type = CollectionType::Timeseries;
    } else {
        // Any other type string, such as "system", drops the entry.
        return std::nullopt;
    }
    // Without options the defaults stay: empty view_on, empty pipeline and no time-series fields.
    if (const bson::Value* options = document.get("options")) {
        const bson::Document* fields = options->as_document();
        if (fields == nullptr) {
            return std::nullopt;
        }
        auto read = read_options(*fields);
        if (!read) {
            return std::nullopt;
        }
        info.options = std::move(*read);
    }
    return info;
}

bson::Document list_collections_command() {
    // The command value is sent as a double.
    return bson::Document{{"listCollections", 1.0}, {"authorizedCollections", true}};
}

}  // namespace schema_builder::library::data_service
