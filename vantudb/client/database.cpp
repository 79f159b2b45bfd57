/*
 * Builds database and collection handles: a database takes each of its three settings from the
 * given options when set, else from the client's options, and a collection inherits its database's
 * settings unchanged. Both handles then turn their names and settings into the target that an
 * operation started from them uses.
 */
#include "vantudb/client/database.hpp"

namespace vantudb::db {

Database Database::create(client::Client client, std::string name,
                          std::optional<DatabaseOptions> options) {
    const auto& defaults = client.options();
    DatabaseOptions settings = options ? std::move(*options) : DatabaseOptions{};
    if (!settings.selection_criteria) {
        settings.selection_criteria = defaults.selection_criteria;
    }
    if (!settings.read_concern) {
        settings.read_concern = defaults.read_concern;
    }
    if (!settings.write_concern) {
        settings.write_concern = defaults.write_concern;
    }
    return Database(std::make_shared<const DatabaseInner>(
        DatabaseInner{std::move(client), std::move(name), std::move(settings)}));
}

// The collection copies the database's settings as already resolved, so a value the client
// supplied when the database was made stays with the collection. The collection also keeps its own
// copy of this database handle.
coll::Collection Database::collection(std::string name) const {
    return coll::Collection(std::make_shared<const coll::CollectionInner>(
        coll::CollectionInner{inner_->client, *this, std::move(name), inner_->settings}));
}

operation::OperationTarget Database::target() const {
    return operation::OperationTarget{name(), std::nullopt, selection_criteria(), read_concern(),
                                      write_concern()};
}

}  // namespace vantudb::db

namespace vantudb::coll {

operation::OperationTarget Collection::target() const {
    return operation::OperationTarget{database().name(), name(), selection_criteria(),
                                      read_concern(), write_concern()};
}

}  // namespace vantudb::coll
