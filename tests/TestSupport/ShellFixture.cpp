#include "TestSupport/ShellFixture.h"

namespace quillstar::test {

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
    writeBundle(bundleDir, withIndex);
    platform = std::make_unique<SimPlatform>(bundleDir.path());
    port = freeLoopbackPort();
    platform->defaults->set("localWebServer.originPort", static_cast<std::int64_t>(port));
}

ShellFixture::~ShellFixture() {
    // Work the test left behind (a start cancelled when its view went away) ends here, so its
    // coroutine frames are freed rather than dropped with the loop.
    try {
        loop.runUntilIdle();
    } catch (...) {
    }
}

}  // namespace quillstar::test
