#pragma once
// Whom a TLS client of this process trusts: the system's certificate store plus, when the
// environment names one, an extra PEM file (`QUILLSTAR_EXTRA_CA_FILE`, how tests and private
// deployments add their own authority). Verification of the peer is never switched off.
//
//   auto trust = net::TlsTrust::fromEnvironment();          // main thread: reads the variable
//   if (auto set = trust.applyTo(ctx); !set) fail(set.error().description());
//   ...
//   if (auto set = net::TlsTrust::expectHost(ssl, "relay.example"); !set) fail(...);
//
// libcurl (OpenSSL back end) reuses the same trust through CURLOPT_SSL_CTX_FUNCTION, whose
// callback receives the SSL_CTX* for `applyTo`; CURLOPT_SSL_VERIFYPEER and _VERIFYHOST stay on,
// so curl checks the host name itself. Where a callback cannot be used, `extraCaFile()` is the
// path for CURLOPT_CAINFO, together with CURLOPT_CAPATH set to the system's folder (curl then
// loads both).

#include <string>

#include "Support/Error.h"

// OpenSSL's own types, so this header needs none of its headers.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace quillstar::net {

class TlsTrustError final : public Error {
public:
    explicit TlsTrustError(std::string text) : text_(std::move(text)) {}
    std::string description() const override { return text_; }

private:
    std::string text_;
};

class TlsTrust {
public:
    // The variable that names the extra PEM file.
    static constexpr const char* kExtraCaFileVariable = "QUILLSTAR_EXTRA_CA_FILE";

    // The system store plus the file the environment names now (an empty value names none).
    // Reads the environment, so call it on the main thread.
    static TlsTrust fromEnvironment();
    // The system store plus `extraCaFile` (empty: the system store alone).
    explicit TlsTrust(std::string extraCaFile = {}) : extraCaFile_(std::move(extraCaFile)) {}

    // The extra PEM file, empty when there is none.
    const std::string& extraCaFile() const { return extraCaFile_; }

    // Loads the system store and the extra file into `ctx` and makes it require a peer whose
    // chain verifies (TLS 1.2 at least). An extra file that cannot be read is an error, never
    // skipped: a wrong path should show, not quietly narrow whom the process trusts.
    Expected<void, TlsTrustError> applyTo(SSL_CTX* ctx) const;

    // For one connection to `host` (a name, or an IPv4/IPv6 address without brackets): a name
    // is sent as SNI and must match the certificate's DNS names; an address is not sent (SNI
    // carries names only) and must match one of the certificate's IP addresses, never a name
    // that merely reads like it.
    static Expected<void, TlsTrustError> expectHost(SSL* ssl, const std::string& host);
    // Whether `host` is an IPv4 or IPv6 address literal (no brackets).
    static bool isAddressLiteral(const std::string& host);

private:
    std::string extraCaFile_;
};

}  // namespace quillstar::net
