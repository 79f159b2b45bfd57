#pragma once
// The Schema Analysis tab of a schema page.

#include <string>
#include <string_view>
#include <vector>

#include "quarvel/report/schema.hpp"

namespace report::html::schema_html {

std::string schema_tab(const schema::SchemaAnalysis& model);

// What the SQL interface handles specially in one collection, as a list.
std::string collection_summarization(const schema::CollectionAnalysis& collection);

// The section of a namespace whose sampling failed.
std::string failed_namespace_section(const schema::FailedNamespace& failed);

// The note of a collection whose schema stands for only some of its partitions.
std::string unsampled_partitions_item(const schema::UnsampledPartitions& unsampled);

// The note of a database whose collections could not be listed.
std::string listing_failure_item(std::string_view reason);

// The list item of a field with several types.
std::string multiple_types_entry(std::string_view path, const std::vector<std::string>& types);

}  // namespace report::html::schema_html
