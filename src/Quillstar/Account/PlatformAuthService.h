#pragma once
// The platform credential: the OIDC access token exchanged at the token service for the
// platform token and the user's ids, then completed with the user's own record.
//
//   PlatformCredential c = co_await PlatformAuthService::exchange(tokens.accessToken);
//   c = co_await PlatformAuthService::fetchProfile(std::move(c));   // never fails
//
// The credential goes to the page only; it is never stored or logged (the user id is).

#include <cstdint>
#include <string>

#include "Quillstar/Account/AccountSettings.h"
#include "Support/Error.h"
#include "Support/Json.h"
#include "Support/Logger.h"
#include "Support/Task.h"

namespace quillstar {

struct PlatformCredential {
    std::string accessToken;
    std::int64_t userId = 0;
    std::string userUuid;
    std::string nickname;
    std::string phone;
    std::string group;
    bool operator==(const PlatformCredential&) const = default;
};

class PlatformAuthService {
public:
    class ExchangeError final : public Error {
    public:
        enum class Kind { Rejected, InvalidResponse };
        explicit ExchangeError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
        Kind kind() const { return kind_; }
        const std::string& message() const { return message_; }
        std::string description() const override;

    private:
        Kind kind_;
        std::string message_;
    };

    static constexpr const char* kExchangePath = "/api/user/login/oidc/device";
    static constexpr const char* kProfilePath = "/api/user/self";
    static constexpr double kTimeoutSeconds = 60;

    static const Logger& logger();

    // Main thread. Fails with ExchangeError or the HTTP client's error.
    static Task<PlatformCredential> exchange(std::string accessToken);
    static Task<PlatformCredential> exchange(std::string accessToken, AccountSettings settings);
    // Main thread. The completed credential, or `credential` unchanged.
    static Task<PlatformCredential> fetchProfile(PlatformCredential credential);
    static Task<PlatformCredential> fetchProfile(PlatformCredential credential, AccountSettings settings);

    // ---- The reply rules, public for tests ----
    static Expected<PlatformCredential, ExchangeError> readExchangeReply(std::string_view body);
    // None when the reply is unusable.
    static std::optional<PlatformCredential> readProfileReply(const PlatformCredential& credential, std::string_view body);
};

}  // namespace quillstar
