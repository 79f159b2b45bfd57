/*
 * Gives each parse_integer failure the reason text that refusal messages quote.
 */
#include "vantudb/options/integer_text.hpp"

namespace vantudb::client::options {

std::string_view describe(IntegerTextError error) {
    switch (error) {
        case IntegerTextError::Empty:
            return "cannot parse integer from empty string";
        case IntegerTextError::InvalidDigit:
            return "invalid digit found in string";
        case IntegerTextError::PosOverflow:
            return "number too large to fit in target type";
        case IntegerTextError::NegOverflow:
            // NegOverflow leaves the switch for the final return, which therefore also answers any
            // value outside the four enumerators.
            break;
    }
    return "number too small to fit in target type";
}

}  // namespace vantudb::client::options
