#include "TestSupport/ShellFixture.h"

namespace quillstar::test {

namespace {

constexpr const char* kOriginPortKey = "localWebServer.originPort";

}  // namespace

void writeBundle(const TempDir& dir, bool withIndex, PropertyValue::Dictionary extraInfo) {
    PropertyValue::Dictionary info{{"CFBundleIdentifier", "cn.ostrovan.app"},
                                   {"CFBundleShortVersionString", "1.2.3"},
                                   {"CFBundleVersion", "42"}};
    for (auto& [k, v] : extraInfo) info[k] = v;
    std::filesystem::create_directories(dir.path());
    PropertyValue(info).writeFile(dir / "Info.plist", PropertyValue::Format::Xml);
    std::filesystem::create_directories(dir / "www");
    if (withIndex) dir.write("www/index.html", "<!doctype html><title>fixture</title>");
}

ShellFixture::ShellFixture(bool withIndex) {
    // Any free port rather than the application's own, so tests may run side by side.
    writeBundle(bundleDir, withIndex, {{"FernhillLocalTest", true}, {"QuillstarLocalTestAnyPort", true}});
    platform = std::make_unique<SimPlatform>(bundleDir.path());
}

ShellFixture::~ShellFixture() {
    // Work the test left behind (a start cancelled when its view went away) ends here, so its
    // coroutine frames are freed rather than dropped with the loop.
    try {
        loop.runUntilIdle();
    } catch (...) {
    }
}

std::unique_ptr<ListeningSocket> ShellFixture::holdRememberedPort() {
    auto holder = std::make_unique<ListeningSocket>();
    EXPECT_TRUE(holder->isListening());
    platform->defaults->set(kOriginPortKey, static_cast<std::int64_t>(holder->port()));
    return holder;
}

ShellFixture::RememberedPort::operator int() const {
    auto stored = fixture->platform->defaults->integer(kOriginPortKey);
    return stored > 0 && stored <= 65535 ? static_cast<int>(stored) : 0;
}

}  // namespace quillstar::test
