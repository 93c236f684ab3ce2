// Feeds arbitrary bytes to the loopback server's request handling (parser, path containment,
// ranges, conditional requests) and checks what it answers without touching a socket.
//
// The served folder sits next to a sibling folder whose name shares its prefix and holds a
// secret file: a response that opens the secret, or any file outside the served folder,
// is a containment failure.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/Sim/SimUserDefaults.h"
#include "Quillstar/LocalServer/LocalWebServer.h"
#include "Support/Logger.h"

namespace {

using quillstar::LocalWebServer;
namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void writeFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Fixture {
    fs::path base;
    std::set<std::pair<dev_t, ino_t>> servable;  // files below the served folder
    std::unique_ptr<LocalWebServer> server;

    Fixture() {
        // Quiet: the server logs refused paths, which the fuzzer produces by the million.
        quillstar::Logger::setSink([](const quillstar::LogLine&) {});
        char pattern[] = "/tmp/quillstar-fuzz-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        base = pattern;
        writeFile(base / "www/index.html", "<!doctype html><title>page</title>");
        writeFile(base / "www/assets/index.js", std::string(5000, 'j'));
        writeFile(base / "www/assets/empty.css", "");
        writeFile(base / "www/中文 名.txt", "unicode");
        writeFile(base / "www-secret/secret.txt", "secret");
        writeFile(base / "outside.txt", "outside");
        for (const auto& entry : fs::recursive_directory_iterator(base / "www")) {
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) servable.insert({st.st_dev, st.st_ino});
        }
        quillstar::PropertyValue::Dictionary info;
        info["CFBundleVersion"] = quillstar::PropertyValue(std::string("7"));
        server = std::make_unique<LocalWebServer>(20, 500'000'000, std::make_shared<quillstar::SimUserDefaults>(),
                                                  info, base / "www", quillstar::Logger("cn.ostrovan.app", "Fuzz"));
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture();  // lives for the process; the fuzzer never returns
    return *f;
}

void checkResponse(std::string_view request, const LocalWebServer::Response& response) {
    const std::string& head = response.head;
    if (!head.starts_with("HTTP/1.1 ")) fail("status line", head);
    const auto blank = head.find("\r\n\r\n");
    if (blank == std::string::npos) fail("head ends with a blank line", head);
    // Short plain answers carry their body in `head`, after the blank line.
    const std::uint64_t sent = head.size() - (blank + 4) + response.body.size() + (response.file ? response.file->length : 0);
    const auto parsed = LocalWebServer::parseRequest(request);
    const bool isHead = parsed && parsed->method == "HEAD";
    if (isHead && sent != 0) fail("HEAD carries no body", head);
    const bool notModified = head.starts_with("HTTP/1.1 304 ");
    if (notModified && sent != 0) fail("304 carries no body", head);
    const auto lengthAt = head.find("\r\nContent-Length: ");
    if (!notModified) {
        if (lengthAt == std::string::npos || lengthAt > blank) fail("Content-Length", head);
        const std::uint64_t declared = std::strtoull(head.c_str() + lengthAt + 18, nullptr, 10);
        if (!isHead && declared != sent) fail("Content-Length matches what is sent", head);
    }
    if (response.file) {
        const int fd = *response.file->descriptor;
        struct stat st {};
        if (::fstat(fd, &st) != 0) fail("served descriptor", head);
        if (!fixture().servable.count({st.st_dev, st.st_ino})) fail("file outside the served folder", request);
        if (response.file->offset + response.file->length > static_cast<std::uint64_t>(st.st_size))
            fail("range past the end of the file", head);
    }
}

// Paths resolve as standardising the root joined with the path would: the server's shortcut
// for plain paths must agree with it.
void checkResolution(std::string_view input) {
    const std::string path(input.substr(0, std::min<std::size_t>(input.size(), 200)));
    const std::string root = (fixture().base / "www").lexically_normal().native();
    const std::string joined = fs::path(root + "/" + path).lexically_normal().native();
    std::optional<std::string> expected;
    if (joined == root || joined.starts_with(root + "/")) expected = joined;
    const auto resolved = fixture().server->resolveBundlePath(path);
    if (expected.has_value() != resolved.has_value() || (expected && *expected != resolved->native()))
        fail("path resolution", path);
}

void checkRange(std::string_view value, std::int64_t size) {
    auto range = LocalWebServer::parseRange(value, size);
    if (range.kind != LocalWebServer::RangeResult::Kind::Range) return;
    if (range.first < 0 || range.last < range.first || range.last >= size) fail("range bounds", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto& f = fixture();
    checkResponse(input, f.server->response(input));
    checkResolution(input);
    // The same bytes as a Range header value, against a few file sizes.
    std::string_view value = input.substr(0, std::min<std::size_t>(input.size(), 200));
    for (std::int64_t fileSize : {std::int64_t{0}, std::int64_t{1}, std::int64_t{5000}, std::int64_t{1} << 40})
        checkRange(value, fileSize);
    return 0;
}
