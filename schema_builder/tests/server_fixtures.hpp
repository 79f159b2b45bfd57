#pragma once
// Test-server fixtures of the builder's end-to-end tests and benchmark, generated at run time
// (20,000 documents are cheaper to make than to keep in the repository) and written as Extended
// JSON to a temporary file that the test server loads.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace schema_builder::testing {

using Json = nlohmann::ordered_json;

// The rare-shapes collection: `RARE_SHAPES_DOCUMENTS` documents of one common shape, a shape that
// recurs every 1,000 documents and four that occur once each.
inline constexpr std::int32_t RARE_SHAPES_DOCUMENTS = 20'000;
inline constexpr int RARE_SHAPES = 6;
// The shape (0 to RARE_SHAPES - 1) of document i, and one document of each shape.
int rare_shape_of(std::int32_t i);
std::int32_t rare_shape_representative(int shape);
Json rare_shape_document(std::int32_t i);

// Documents whose shape changes every three documents, cycling through `CHANGING_SHAPES`.
inline constexpr std::int32_t CHANGING_DOCUMENTS = 600;
inline constexpr int CHANGING_SHAPES = 10;
Json changing_shape_document(std::int32_t i);

// Database "big": "events" (the rare-shapes collection, declared 300 MiB large so that it is
// split into partitions).
Json rare_shapes_fixture();

// A collection whose "_id" values are of three types, each with shapes of its own: integer keys
// (the common shape), string keys (an array "labels" besides) and ObjectId keys (a document
// "origin" besides).
Json mixed_keys_collection();

// A time-series collection ("ts", meta field "sensor") of 30 measurements that share one time;
// only the 28th has a text "temp" where the others have a number.
Json shared_times_collection();

// The build's deployment:
// - "shop": "orders" (30 small documents), "changing" (the changing shapes), "seeded" (with a
//   stored schema in "schemas"), "hidden" (only reachable through a view), "noindex" (no index
//   for the partition hint, so every partition query fails), "weather" (time series with a meta
//   field), "__internal", the views "bigOrders" (derivable), "hiddenView" (on "hidden", sampled),
//   "writer" (writes), and the listing's own "system.views";
// - "big": the rare-shapes collection;
// - "admin", "config", "local": a collection each, never examined.
Json builder_fixture();

// A fixture written to a file of its own, removed with this object.
class FixtureFile {
  public:
    explicit FixtureFile(const Json& fixture);
    FixtureFile(const FixtureFile&) = delete;
    FixtureFile& operator=(const FixtureFile&) = delete;
    ~FixtureFile();

    const std::string& path() const { return path_; }

  private:
    std::string directory_;
    std::string path_;
};

}  // namespace schema_builder::testing
