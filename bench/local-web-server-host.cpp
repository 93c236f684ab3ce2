// Serves a folder with the real loopback server, for load tests from outside (server.sh).
//
//   local-web-server-host ROOT PORT
//
// Prints "ready <port>" once the server listens on 127.0.0.1:PORT, then serves until SIGTERM
// or SIGINT. ROOT must hold an index.html, as the application's bundle does. Logging is
// switched off so that it costs nothing per request.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Sim/SimUserDefaults.h"
#include "Quillstar/LocalServer/LocalWebServer.h"
#include "Support/Logger.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"

using namespace quillstar;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ROOT PORT\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::string_view portText = argv[2];
    int port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 1024 || port > 65535) {
        std::fprintf(stderr, "PORT must be a number from 1024 to 65535\n");
        return 2;
    }

    // Blocked before any thread exists, so every thread inherits the mask and sigwait below is
    // the only place the signals land.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away mid-response must not end the process.
    signal(SIGPIPE, SIG_IGN);

    Logger::setSink([](const LogLine&) {});

    int status = 0;
    {
        ManualLoop loop;
        auto defaults = std::make_shared<SimUserDefaults>();
        defaults->set(LocalWebServer::kOriginPortKey, PropertyValue(static_cast<std::int64_t>(port)));
        // One bind attempt: a busy port is the caller's mistake, reported at once.
        LocalWebServer server(1, 0, defaults, {}, root, Logger("cn.ostrovan.app", "LocalWebServer"));

        std::optional<Outcome<std::string>> started;
        spawn<std::string>(server.start(), [&](Outcome<std::string> o) { started = std::move(o); });
        if (!loop.runUntil([&] { return started.has_value(); }) || !started->ok()) {
            std::fprintf(stderr, "the server did not start: %s\n",
                         started ? started->errorDescription().c_str() : "no outcome");
            status = 1;
        } else {
            std::printf("ready %d\n", port);
            std::fflush(stdout);
            // Connections are served on the server's own I/O thread; this one only waits.
            int received = 0;
            sigwait(&stopSignals, &received);
        }
    }
    Logger::resetSink();
    return status;
}
