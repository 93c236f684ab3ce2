/*
 * Checks base64Decode and base64Encode against hand-written tables, OpenSSL's encoder and each
 * other. The decoder is first tested on text that base64Encode did not write, because the
 * encoder's round trips then use it as the judge. A refusal is an empty optional, which the tables
 * keep apart from a valid but empty result.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "Support/Crypto.h"

using namespace quillstar;

TEST(Base64Decode, ReadsStandardBase64Strictly) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> bytes;  // none: refused
    };
    // In "TR==", T is 010011 and R is 010001: the byte takes 01001101 (M) and the last bits, 0001,
    // are dropped. The NUL case passes its length, since a string built from the bare literal
    // would stop at the NUL.
    const std::vector<Case> cases{
        {"empty", "", std::string()},
        {"three bytes", "TWFu", "Man"},
        {"one padding", "TWE=", "Ma"},
        {"two padding", "TQ==", "M"},
        {"both extra letters", "+/+/", "\xfb\xff\xbf"},
        {"zero bytes", "AAAA", std::string(3, '\0')},
        {"left-over bits are not checked", "TR==", "M"},
        {"length not a multiple of four", "TWFuT", std::nullopt},
        {"padding missing", "TQ=", std::nullopt},
        {"three padding characters", "T===", std::nullopt},
        {"padding only", "====", std::nullopt},
        {"padding inside", "TQ=A", std::nullopt},
        {"data after padding", "TQ==TWFu", std::nullopt},
        {"line feed", "TWFuTW\nF", std::nullopt},
        {"carriage return and line feed", "TWFu\r\nTWFu", std::nullopt},
        {"space", " TWE", std::nullopt},
        {"URL-safe minus", "TWE-", std::nullopt},
        {"URL-safe underscore", "TW_u", std::nullopt},
        {"non-ASCII", "TW\xc3\xa9", std::nullopt},
        {"NUL", std::string("TW\0u", 4), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64Decode(c.text), c.bytes);
    }
}

// Every byte value in every position of a quantum, encoded by OpenSSL.
TEST(Base64Decode, ReadsWhatOpenSslWrites) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // These lengths leave 1, 0 and 2 bytes over, for two, no and one padding characters. Dropping
    // bytes from the front shifts the rest: byte 65 stands at index 65, 64 and 63, so at places 2,
    // 1 and 0 of its quantum.
    for (std::size_t length : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
        std::string input = bytes.substr(bytes.size() - length);
        // 256 bytes give 4 * 86 = 344 characters, and the extra one holds the NUL that
        // EVP_EncodeBlock adds.
        std::string encoded(4 * ((input.size() + 2) / 3) + 1, '\0');
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()));
        // The returned count leaves out that NUL, which the strict decoder would refuse.
        encoded.resize(static_cast<std::size_t>(written));
        EXPECT_EQ(base64Decode(encoded), input) << length;
    }
}

TEST(Base64Encode, WritesStandardBase64) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases{
        {"empty", "", ""},
        {"one byte, two padding", "M", "TQ=="},
        {"two bytes, one padding", "Ma", "TWE="},
        {"three bytes, none", "Man", "TWFu"},
        {"both extra letters", "\xfb\xff\xbf", "+/+/"},
        {"zero bytes", std::string(4, '\0'), "AAAAAA=="},
        {"past the 57 bytes of a MIME line, no line break", std::string(60, 'a'),
         "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64Encode(c.bytes), c.text);
    }
}

// Every byte value in every position of a quantum, and a text longer than one encoding chunk,
// read back by the strict decoder.
TEST(Base64Encode, RoundTripsThroughTheStrictDecoder) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    for (std::size_t length : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
        std::string input = bytes.substr(bytes.size() - length);
        EXPECT_EQ(base64Decode(base64Encode(input)), input) << length;
    }
    std::string large;
    // The values repeat every 251 bytes, so a power-of-two block lost or swapped would not go
    // unnoticed. The length is one over a multiple of three, which puts padding at the end.
    for (std::size_t i = 0; large.size() < 3 * 1024 * 1024 + 7; ++i) large += static_cast<char>(i * 7919 % 251);
    const std::string text = base64Encode(large);
    EXPECT_EQ(text.size(), (large.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(base64Decode(text), large);
}
