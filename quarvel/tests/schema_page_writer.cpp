// Writes one schema page, of a fixed model that has every kind of item and a very long name, for
// the browser test:
// schema_page_writer <folder> (the folder lies below the working directory and exists).

#include <iostream>

#include "quarvel/report/html.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: schema_page_writer <folder>\n";
        return 2;
    }
    report::schema::CollectionAnalysis items;
    items.collection_name = "orders<&>";
    items.arrays = {{"lines", 1}};
    items.arrays_of_arrays = {{"grid", 1}};
    items.arrays_of_documents = {{"lines", 1}};
    items.documents = {{"customer", 1}, {"customer.address", 2}};
    items.unstable_fields = {{"notes<b>", 3}};
    items.multiple_types = {{"total", {1, {"int", "Object", "Object"}}},
                            {"tags", {1, {"Array", "int", "Array"}}}};
    items.empty_keys = 2;
    report::schema::CollectionAnalysis plain;
    plain.collection_name = "plain";
    // A name as long as a server allows, without a blank: it must wrap, not widen the page.
    report::schema::CollectionAnalysis wide;
    for (int i = 0; i < 23; ++i)
        wide.collection_name += "shipments_";
    wide.arrays = {{wide.collection_name + ".lines", 1}};
    wide.multiple_types = {{wide.collection_name + ".total", {1, {"int", "string"}}}};

    report::schema::SchemaAnalysis model;
    model.databases["shop & co"] = {"shop & co", {items, plain, wide}};
    auto written = report::html::generate_html(argv[1], nullptr, &model, false, "shop & co",
                                               report::html::REPORT_TITLE);
    if (!written) {
        std::cerr << "Error: " << written.error().report() << '\n';
        return 1;
    }
    return 0;
}
