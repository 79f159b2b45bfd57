/*
 * Decides acknowledgement from an optional write concern; none counts as acknowledged.
 */
#include "vantudb/operation/operation.hpp"

namespace vantudb::operation {

bool is_acknowledged(const std::optional<concern::WriteConcern>& write_concern) {
    return !write_concern || write_concern->is_acknowledged();
}

}  // namespace vantudb::operation
