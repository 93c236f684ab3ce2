#pragma once
// Text tests the printer requests apply to whatever the page hands them.

#include <string_view>

namespace quillstar {

// Every byte visible ASCII (0x21 ... 0x7E): no space, no control byte, no DEL, nothing beyond
// ASCII. The empty text passes; callers that need a value check that themselves.
bool isHeaderSafe(std::string_view text);

// A header name the page may send: 1 to 64 ASCII letters, digits and hyphens.
bool isHeaderName(std::string_view name);

// Any scalar a control (Cc) or format (Cf) character. Bytes that are not UTF-8 count as control
// characters, so they never reach a request. False for the empty text.
bool containsControlCharacter(std::string_view utf8);

}  // namespace quillstar
