// Kept apart: only programs that pin operations to a server need topology monitoring's
// server_info_address().
#include "vantudb/selection_criteria/selection_criteria.hpp"

namespace vantudb::selection_criteria {

SelectionCriteria SelectionCriteria::from_address(client::options::ServerAddress address) {
    return from_predicate([address = std::move(address)](const sdam::ServerInfo& info) {
        return sdam::server_info_address(info) == address;
    });
}

}  // namespace vantudb::selection_criteria
