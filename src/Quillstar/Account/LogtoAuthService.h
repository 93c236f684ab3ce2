#pragma once
// One OpenID Connect sign-in by the authorization-code flow with PKCE (S256) against the
// sign-in provider: fresh verifier, state and challenge per attempt, the provider's pages in
// the in-app window, the callback checked, the code redeemed at the token endpoint.
//
//   LogtoAuthService logto;
//   logto.hostWebView = pageView;                       // the sheet's host, may be empty
//   LogtoAuthService::Tokens tokens = co_await logto.signIn();
//
// Nothing of a sign-in outlives it but the force flag, which the sign-out sets and the next
// sign-in consumes (prompt "login" instead of "consent"). Tokens, code, verifier, state and
// challenge stay in this sign-in's memory; none is logged, nor is the client id.
// Main thread (the token request's I/O runs on the HTTP client's thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/PlatformWebView.h"
#include "Quillstar/Account/AccountSettings.h"
#include "Support/Error.h"
#include "Support/Logger.h"
#include "Support/Task.h"

namespace quillstar {

class LogtoAuthService {
public:
    struct Tokens {
        std::string accessToken;
        std::optional<std::string> idToken;
        std::optional<std::string> refreshToken;
        std::optional<std::int64_t> expiresIn;
    };

    class AuthError final : public Error {
    public:
        enum class Kind { MissingCode, TokenExchangeFailed, InvalidConfiguration, UserCancelled, StateMismatch,
                          RandomUnavailable };
        explicit AuthError(Kind kind, std::optional<std::string> message = std::nullopt)
            : kind_(kind), message_(std::move(message)) {}
        Kind kind() const { return kind_; }
        const std::optional<std::string>& message() const { return message_; }
        std::string description() const override;

    private:
        Kind kind_;
        std::optional<std::string> message_;
    };

    static constexpr const char* kForceReauthKey = "cn.ostrovan.app.forceReauthOnNextSignIn";
    static constexpr const char* kCallbackURL = "cn.ostrovan.app://callback";
    static constexpr const char* kScope = "openid profile email phone offline_access";
    static constexpr double kTokenTimeoutSeconds = 60;

    // Fills `size` bytes; false when the source failed.
    using RandomSource = std::function<bool(unsigned char* bytes, std::size_t size)>;

    // Reads the deployment settings from the bundle.
    LogtoAuthService();
    explicit LogtoAuthService(AccountSettings settings);

    // The web view whose window hosts the sign-in window as a sheet; read once per sign-in.
    std::weak_ptr<PlatformWebView> hostWebView;

    // Fails with AuthError, AuthSessionError (never Cancelled: that is UserCancelled here) or
    // the HTTP client's error for a failed token request.
    Task<Tokens> signIn();

    // ---- The steps, public for tests ----
    static bool consumeForceReauthFlag();
    // 32 random bytes in unpadded base64url (43 characters); none when the source failed.
    std::optional<std::string> randomURLSafeString() const;
    static std::string codeChallenge(std::string_view verifier);
    // None when the provider's address does not parse or the client id is not valid.
    std::optional<std::string> makeAuthorizationURL(const std::string& codeChallenge, const std::string& state,
                                                     bool forceReauth) const;
    // The authorization code of a redirect, or StateMismatch / MissingCode.
    Expected<std::string, AuthError> checkCallback(const std::string& redirectURL, const std::string& state) const;
    Task<Tokens> exchangeCode(std::string code, std::string codeVerifier);

    // application/x-www-form-urlencoded value: every byte outside A–Z a–z 0–9 "-._~" as %XX.
    static std::string formEncode(std::string_view value);
    // A query value of the authorization URL: blanks as %20; ":" and "/" kept.
    static std::string queryEncode(std::string_view value);

    void setRandomSourceForTesting(RandomSource source) { random_ = std::move(source); }

private:
    AccountSettings settings_;
    Logger logger_;
    RandomSource random_;
};

}  // namespace quillstar
