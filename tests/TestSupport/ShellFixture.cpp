#include "TestSupport/ShellFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FernhillUpdater/MacUpdater.h"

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

int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

ShellFixture::ShellFixture(bool withIndex) {
    writeBundle(bundleDir, withIndex);
    platform = std::make_unique<SimPlatform>(bundleDir.path());
    port = freeLoopbackPort();
    platform->defaults->set("localWebServer.originPort", static_cast<std::int64_t>(port));
    MacUpdater::shared().resetForTesting();
}

ShellFixture::~ShellFixture() { MacUpdater::shared().resetForTesting(); }

}  // namespace quillstar::test
