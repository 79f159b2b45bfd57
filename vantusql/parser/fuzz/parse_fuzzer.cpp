// Random text through the parser: it must never crash, hang or leak, a tree it accepts must
// print, and an error must yield its user message.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantusql/ast/pretty_print.hpp"
#include "vantusql/parser/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = vantusql::parser::parse_query(text);
    if (result.ok()) {
        // The printer refuses only shapes the parser never builds.
        if (!vantusql::ast::pretty_print::pretty_print(*result).ok())
            std::abort();
    } else {
        (void)result.error().user_message();
    }
    return 0;
}
