#include "vantudb/options/percent.hpp"

#include "common/hex.hpp"
#include "common/utf8.hpp"

namespace vantudb::client::options {

namespace {

std::string decode_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && text.size() - i >= 3) {
            const int hi = common::hex_digit_value(text[i + 1]);
            const int lo = common::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

error::Result<std::string> percent_decode(std::string_view text, std::string_view message) {
    std::string decoded = decode_bytes(text);
    if (!common::is_valid_utf8(decoded)) {
        return common::err(error::Error::invalid_argument(std::string(message)));
    }
    return decoded;
}

std::string percent_decode_lossy(std::string_view text) {
    return common::from_utf8_lossy(decode_bytes(text));
}

}  // namespace vantudb::client::options
