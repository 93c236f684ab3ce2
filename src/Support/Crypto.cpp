#include "Support/Crypto.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quillstar {

namespace {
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
    if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) throw std::runtime_error("RAND_bytes failed");
    return out;
}

std::string makeUuid() {
    auto b = randomBytes(16);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace quillstar
