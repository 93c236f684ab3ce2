#pragma once
// Knowledge-base downloads: originals fetched through the relay host on port 16667, whose URL
// and message are checked before the save panel opens and whose response is checked before the
// file reaches the chosen place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Json.h"
#include "Support/Net/HttpClient.h"

namespace quillstar {

struct KnowledgeDownload {
    static constexpr std::int64_t kPort = 16667;
    static constexpr double kTimeoutSeconds = 420;
    static constexpr int kHighestPercent = 99;

    std::optional<std::int64_t> expectedBytes;
    std::optional<std::string> mediaKind;  // "image" or "video"
    bool isReport = false;

    // The keyed record {"expectedBytes","mediaKind","isReport"}; absent values left out.
    Json encoded() const;
    static std::optional<KnowledgeDownload> decoded(const Json& record);

    // The final head of the task (none when there was no HTTP response) and the received size.
    bool isValidKnowledgeResponse(const net::HttpHead* response, std::int64_t size) const;

    bool operator==(const KnowledgeDownload&) const = default;
};

// "knowledge-" followed by a UUID in its standard text form, either case.
bool isKnowledgeKey(std::string_view key);
// The one "expectedAccountUuid" query value of `url`, when it is well formed.
std::optional<std::string> expectedAccountUUID(std::string_view url);
// The description of a valid knowledge-base request for `url` and the message `body`, or none.
// `relayHost` is the deployment's relay host (compared after lower-casing the URL's host).
std::optional<KnowledgeDownload> knowledgeDownload(std::string_view url, const Json& body, std::string_view relayHost);

}  // namespace quillstar
