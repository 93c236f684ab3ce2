#pragma once
// A short message shown by the page itself: a one-line script that a page without the toast
// global ignores.

#include <string>
#include <string_view>

namespace quillstar {

std::string pageToastScript(std::string_view title);

}  // namespace quillstar
