// The URL splitter's user information: kept apart from the host, so callers can refuse
// addresses that carry credentials.
#include <gtest/gtest.h>

#include "Support/WebURL.h"

using namespace quillstar;

TEST(WebURL, UserInformationIsSplitFromTheHost) {
    struct Row {
        const char* url;
        std::optional<std::string> user, password, host;
        std::optional<int> port;
    };
    const std::vector<Row> rows = {
        {"https://example.com/a", std::nullopt, std::nullopt, "example.com", std::nullopt},
        {"http://user@example.com/", "user", std::nullopt, "example.com", std::nullopt},
        {"http://user:pw@example.com:8080/", "user", "pw", "example.com", 8080},
        {"http://:pw@example.com/", "", "pw", "example.com", std::nullopt},
        {"http://@example.com/", "", std::nullopt, "example.com", std::nullopt},
        {"http://a%40b:p%3Aw@example.com/", "a@b", "p:w", "example.com", std::nullopt},
        // The last "@" ends the user information; a "@" in the path is no user.
        {"http://u@v@example.com/", "u@v", std::nullopt, "example.com", std::nullopt},
        {"http://example.com/@home", std::nullopt, std::nullopt, "example.com", std::nullopt},
        {"mailto:someone@example.com", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        auto url = WebURL::parse(row.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->user, row.user);
        EXPECT_EQ(url->password, row.password);
        EXPECT_EQ(url->host, row.host);
        EXPECT_EQ(url->port, row.port);
    }
}
