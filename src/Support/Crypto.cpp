/*
 * Wraps OpenSSL's one-shot digests and random generator, and turns raw bytes into hexadecimal,
 * UUID and Base64 text. The digest functions share one template that checks the length OpenSSL
 * reports, and the lower-case hexadecimal forms all come from hexString. A failure while hashing
 * or drawing random bytes is thrown as std::runtime_error, whereas malformed Base64 text gives an
 * empty optional.
 */
#include "Support/Crypto.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quillstar {

namespace {
// N must be the digest size of `md`: EVP_Digest writes that many bytes into `out` before `len` can
// be compared.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view bytes) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        throw std::runtime_error("digest failed");
    return out;
}
}  // namespace

Sha256Digest sha256(std::string_view bytes) { return digest<32>(EVP_sha256(), bytes); }

std::array<std::uint8_t, 16> md5(std::string_view bytes) { return digest<16>(EVP_md5(), bytes); }

std::string hexString(const std::uint8_t* bytes, std::size_t count) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // High half first, so 0xA7 becomes "a7".
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

std::vector<std::string> hexDigits(const Sha256Digest& d) {
    std::vector<std::string> out;
    out.reserve(d.size());
    for (auto b : d) out.push_back(hexString(&b, 1));
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    auto d = sha256(bytes);
    return hexString(d.data(), d.size());
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    // A count of zero skips the call and gives an empty vector; any other count must fit in
    // OpenSSL's int length.
    if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) throw std::runtime_error("RAND_bytes failed");
    return out;
}

std::string makeUuid() {
    auto b = randomBytes(16);
    // The version: the high half becomes 4 and the low half stays random, so 0xB7 turns into 0x47.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The variant: the top two bits become 10, so 0xF3 turns into 0xB3 and the digit is 8, 9, A or
    // B.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give the groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

namespace {
constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> base64Values() {
    std::array<std::uint8_t, 256> values{};
    values.fill(kNotBase64);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A character's place in the alphabet is its six-bit value; "=" and the rest keep kNotBase64,
    // which lies outside 0 to 63.
    for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
    // In whole quanta small enough for OpenSSL's int lengths; only the last one is padded.
    constexpr std::size_t kChunk = 3 * 1024 * 1024;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t start = 0; start < bytes.size(); start += kChunk) {
        const std::size_t length = std::min(kChunk, bytes.size() - start);
        const std::size_t at = out.size();
        out.resize(at + (length + 2) / 3 * 4 + 1);  // EVP_EncodeBlock ends with a NUL
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                            reinterpret_cast<const unsigned char*>(bytes.data() + start),
                                            static_cast<int>(length));
        // Cuts off the NUL, so the next chunk's text follows directly.
        out.resize(at + static_cast<std::size_t>(written));
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    static constexpr std::array<std::uint8_t, 256> values = base64Values();
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Text that is not empty has at least four characters here, so looking at the last but one is
    // in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t data = text.size() - padding;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < data; ++i) {
        std::uint8_t value = values[static_cast<unsigned char>(text[i])];
        // Also refuses an "=" before the counted padding, as in "A=BC" or "A===".
        if (value == kNotBase64) return std::nullopt;
        group = (group << 6) | value;
        if (i % 4 == 3) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
        }
    }
    // The last quantum: two characters give one byte, three give two.
    if (padding == 2) {
        // Twelve bits are held and the low four are left over: "TQ==" gives 1232, and 1232 >> 4 is
        // 77, "M".
        out += static_cast<char>((group >> 4) & 0xFF);
    } else if (padding == 1) {
        // Eighteen bits are held and the low two are left over: "TWE=" gives "Ma".
        out += static_cast<char>((group >> 10) & 0xFF);
        out += static_cast<char>((group >> 2) & 0xFF);
    }
    return out;
}

}  // namespace quillstar
