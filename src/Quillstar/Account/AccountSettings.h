#pragma once
// The deployment settings of sign-in and the account services, read from the bundle's
// information dictionary ("FernhillOIDCBaseURL", "FernhillOIDCClientID",
// "FernhillTokenServiceBaseURL", "FernhillPlatformAPIBaseURL", "FernhillModelAPIKeyPrefix"). The
// shipped bundle holds none; a deployment adds them.

#include <optional>
#include <string>

namespace quillstar {

struct AccountSettings {
    static constexpr const char* kOIDCBaseURLKey = "FernhillOIDCBaseURL";
    static constexpr const char* kOIDCClientIDKey = "FernhillOIDCClientID";
    static constexpr const char* kTokenServiceBaseURLKey = "FernhillTokenServiceBaseURL";
    static constexpr const char* kPlatformAPIBaseURLKey = "FernhillPlatformAPIBaseURL";
    static constexpr const char* kModelAPIKeyPrefixKey = "FernhillModelAPIKeyPrefix";

    std::optional<std::string> oidcBaseURL;
    std::optional<std::string> oidcClientID;
    std::optional<std::string> tokenServiceBaseURL;
    // The platform API's base, path prefix included ("https://api.example/prod-api").
    std::optional<std::string> platformAPIBaseURL;
    // Two lower-case letters and a hyphen with which every model token begins; absent: no
    // model request passes.
    std::optional<std::string> modelAPIKeyPrefix;

    // From the installed bundle (main thread).
    static AccountSettings fromBundle();
    // A client id is 21 lower-case ASCII letters and digits.
    static bool isValidClientID(const std::string& id);
    // `base` followed by `path`, when `base` is an http(s) URL with a host (a trailing "/" of
    // the base is dropped first); none otherwise, a missing base included.
    static std::optional<std::string> endpoint(const std::optional<std::string>& base, const std::string& path);
};

}  // namespace quillstar
