#pragma once
// What a read operation takes from the handle it was started from: the namespace it names and
// the settings it falls back on when its own options leave them unset.

#include <optional>
#include <string>

#include "vantudb/concern/concern.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"

namespace vantudb::operation {

struct OperationTarget {
    std::string db;
    // None for a database-level target.
    std::optional<std::string> collection;
    std::optional<selection_criteria::SelectionCriteria> selection_criteria;
    std::optional<concern::ReadConcern> read_concern;
    std::optional<concern::WriteConcern> write_concern;
};

}  // namespace vantudb::operation
