// The process's TLS trust: where the extra authority comes from, that a bad file is an error
// rather than skipped, and which hosts count as addresses. The handshakes themselves are
// shown against a real server in WebSocketConnectionTests.
#include "Support/Net/TlsTrust.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Support/Net/WebSocketTestPeer.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/TempDir.h"

using quillstar::net::TlsTrust;

namespace {

// Owns one client-side SSL_CTX and frees it on scope exit. Each case builds its own, so a setting
// left by one applyTo cannot make a later check pass.
struct SslContext {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{SSL_CTX_new(TLS_client_method()), &SSL_CTX_free};
};

TEST(TlsTrustTest, TheExtraAuthorityIsTheFileTheEnvironmentNamesWhenItIsRead) {
    ::setenv(TlsTrust::kExtraCaFileVariable, "/etc/quillstar/extra.pem", 1);
    // Nothing here creates this file: reading the variable gives back the path without needing the
    // file to exist.
    EXPECT_EQ(TlsTrust::fromEnvironment().extraCaFile(), "/etc/quillstar/extra.pem");
    ::setenv(TlsTrust::kExtraCaFileVariable, "", 1);
    EXPECT_EQ(TlsTrust::fromEnvironment().extraCaFile(), "");
    ::unsetenv(TlsTrust::kExtraCaFileVariable);
    EXPECT_EQ(TlsTrust::fromEnvironment().extraCaFile(), "");
}

// Runs applyTo on both kinds of bad file, then on inputs it must accept, and reads the resulting
// settings back through OpenSSL itself.
TEST(TlsTrustTest, AnExtraFileThatHoldsNoCertificateFailsAndAGoodOneRequiresVerification) {
    QUILLSTAR_REQUIRE_TOOL("openssl");
    quillstar::test::TestCertificates certs;
    ASSERT_TRUE(certs.error().empty()) << certs.error();
    quillstar::test::TempDir dir;
    // This path is never written, so opening it fails; the next file opens but holds no PEM block.
    // Both must be errors.
    const auto missing = (dir / "missing.pem").string();
    const auto notPem = dir.write("not.pem", "no certificate here\n").string();

    for (const auto& bad : {missing, notPem}) {
        SslContext context;
        auto applied = TlsTrust(bad).applyTo(context.ctx.get());
        ASSERT_FALSE(applied) << bad;
        // The message has to contain the path, so that a failed start points to the file to mend.
        EXPECT_NE(applied.error().description().find(bad), std::string::npos) << applied.error().description();
    }
    for (const std::string& good : {std::string(), certs.authority().string()}) {
        SslContext context;
        EXPECT_TRUE(TlsTrust(good).applyTo(context.ctx.get())) << good;
        // Verification of the peer is required with or without an extra authority; OpenSSL's own
        // default for a new context is no verification.
        EXPECT_EQ(SSL_CTX_get_verify_mode(context.ctx.get()), SSL_VERIFY_PEER);
        EXPECT_GE(SSL_CTX_get_min_proto_version(context.ctx.get()), TLS1_2_VERSION);
    }
}

TEST(TlsTrustTest, OnlyWholeAddressesAreAddressLiterals) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true}, {"::1", true},        {"fe80::1", true},     {"localhost", false},
        {"127.1", false},    {"1.2.3.4.5", false}, {"[::1]", false},      {"relay.example", false},
        {"", false},         {"0x7f.0.0.1", false}, {"127.0.0.1 ", false},
    };
    for (const auto& [host, literal] : cases) EXPECT_EQ(TlsTrust::isAddressLiteral(host), literal) << "'" << host << "'";
}

}  // namespace
