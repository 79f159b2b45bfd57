#pragma once
// The files of quarvel/assets, built into the program (the logo is drawn at build time).

#include <string_view>

namespace report::assets {

extern const std::string_view STYLE_CSS;
extern const std::string_view TAB_JS;
extern const std::string_view COLLAPSIBLE_JS;
extern const std::string_view LOGO_PNG;

}  // namespace report::assets
