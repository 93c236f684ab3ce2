/*
 * Pastes a file through the shared staging store and then fetches its URL with curl over real
 * HTTP, which checks the store together with the host's loopback server and needs the host to have
 * finished starting first.
 */
#include <gtest/gtest.h>

#include "Quillstar/Staging/NativePasteFileStore.h"
#include "Quillstar/Shell/WebAppHost.h"
#include "TestSupport/CurlRunner.h"
#include "TestSupport/ShellFixture.h"

using namespace quillstar;

namespace {
class PasteServing : public test::ShellFixture {};
}  // namespace

TEST_F(PasteServing, StagedTokensAreServedUncachedAndUnknownOnesAreNot) {
    WebAppHost host;
    spawn<void>(host.start());
    loop.runUntil([&] { return !host.isStarting(); });
    ASSERT_TRUE(host.entryURL());
    std::string origin = "http://127.0.0.1:" + std::to_string(port);

    test::TempDir source;
    auto file = source.write("报告.csv", "a,b\n1,2\n");
    auto result = NativePasteFileStore::shared().paste({{file}, std::nullopt, std::nullopt});
    ASSERT_EQ(result.files.size(), 1u) << (result.errors.empty() ? "" : result.errors[0]);
    const auto& d = result.files[0];

    auto served = test::runCurl({"-i", origin + d.url});
    ASSERT_EQ(served.exitCode, 0) << served.err;
    EXPECT_NE(served.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(served.out.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(served.out.find("Content-Type: text/csv\r\n"), std::string::npos);
    // The file is 4 + 4 = 8 bytes and -i prints the headers first, so the body is the last 8 bytes
    // of the output.
    EXPECT_EQ(served.out.substr(served.out.size() - 8), "a,b\n1,2\n");

    auto unknown = test::runCurl({"-i", origin + "/__fernhill_native_paste__/no-such-token"});
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(unknown.out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << unknown.out;
}
