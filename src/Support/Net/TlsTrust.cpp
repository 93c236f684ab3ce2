/*
 * Sets up OpenSSL peer verification in two stages. applyTo prepares a context with its trust roots
 * and lowest protocol version; expectHost then ties one connection to the host it must reach,
 * before its handshake. Both return failures as a TlsTrustError whose text ends with OpenSSL's
 * reason, if it queued one.
 */
#include "Support/Net/TlsTrust.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace quillstar::net {

namespace {

// OpenSSL's reason for the last failure on this thread, and an empty queue afterwards.
std::string lastOpenSslError() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

Unexpected<TlsTrustError> failure(std::string what) {
    std::string reason = lastOpenSslError();
    if (!reason.empty()) what += "：" + reason;
    return makeUnexpected(TlsTrustError(std::move(what)));
}

}  // namespace

TlsTrust TlsTrust::fromEnvironment() {
    const char* file = std::getenv(kExtraCaFileVariable);
    return TlsTrust(file ? std::string(file) : std::string());
}

bool TlsTrust::isAddressLiteral(const std::string& host) {
    // Sixteen bytes hold an IPv6 address; IPv4 fills four. Short forms such as "127.1" are refused
    // by inet_pton and so count as names.
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

Expected<void, TlsTrustError> TlsTrust::applyTo(SSL_CTX* ctx) const {
    // failure() reports the oldest queued entry, so one left by earlier work on this thread would
    // be blamed here.
    ERR_clear_error();
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return failure("无法读取系统证书库");
    if (!extraCaFile_.empty() && SSL_CTX_load_verify_locations(ctx, extraCaFile_.c_str(), nullptr) != 1)
        return failure("无法读取证书文件 " + extraCaFile_);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return failure("无法设置 TLS 版本");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return {};
}

Expected<void, TlsTrustError> TlsTrust::expectHost(SSL* ssl, const std::string& host) {
    ERR_clear_error();
    // An empty name would make OpenSSL skip the name check altogether.
    if (host.empty()) return failure("缺少主机名");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // "*.example.com" can still match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isAddressLiteral(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return failure("无法设置要验证的地址");
    } else {
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return failure("无法设置 SNI 主机名");
        if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return failure("无法设置要验证的主机名");
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    return {};
}

}  // namespace quillstar::net
