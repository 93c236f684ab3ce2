#pragma once
// Hashing and secure randomness (OpenSSL), and standard Base64.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillstar {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
std::array<std::uint8_t, 16> md5(std::string_view bytes);
// The digest's bytes as two-digit lower-case hexadecimal texts, in byte order.
std::vector<std::string> hexDigits(const Sha256Digest& digest);
// The 64-character lower-case hexadecimal form.
std::string sha256Hex(std::string_view bytes);
std::string hexString(const std::uint8_t* bytes, std::size_t count);
// The whole digest (SHA-256, MD5 ...) in the same form: two lower-case digits a byte, no separators.
template <std::size_t N>
std::string hexString(const std::array<std::uint8_t, N>& digest) {
    return hexString(digest.data(), N);
}

std::vector<std::uint8_t> randomBytes(std::size_t count);
// A random (version 4) UUID in upper case, as "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUuid();

// Standard Base64 text of the bytes: RFC 4648 alphabet, "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// The bytes of standard Base64 text, read strictly: the length a multiple of four, "=" only as
// the last one or two characters, nothing outside the alphabet (no line breaks, no spaces, no
// URL-safe letters). Nothing when the text breaks any of these. Bits that the padding leaves
// over are not checked.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quillstar
