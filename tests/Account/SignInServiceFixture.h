#pragma once
// The sign-in services on the simulated platform: virtual time, a bundle whose deployment
// settings point at a loopback HTTP peer that plays the provider and the token service, and a
// way to run a task to its end.

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include "Platform/Sim/SimPlatform.h"
#include "Quillstar/Account/AccountSettings.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/LoopbackSockets.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {

inline constexpr const char* kTestClientID = "q7xk2m9d0apl4t8vz3c1n";

// The Info.plist is written before the platform reads it.
inline const std::filesystem::path& writeBundle(const TempDir& dir, const FixtureHttpServer& server) {
    PropertyValue::Dictionary info{{"CFBundleIdentifier", "cn.ostrovan.app"},
                                   {AccountSettings::kOIDCBaseURLKey, server.origin()},
                                   {AccountSettings::kOIDCClientIDKey, kTestClientID},
                                   {AccountSettings::kTokenServiceBaseURLKey, server.origin()}};
    PropertyValue(info).writeFile(dir / "Info.plist", PropertyValue::Format::Xml);
    return dir.path();
}

class SignInServiceFixture : public ::testing::Test {
protected:
    SignInServiceFixture() : platform(writeBundle(dir, server)) {}

    // Runs `task` on the virtual-time loop until it ends.
    template <typename T>
    Outcome<T> run(Task<T> task) {
        std::optional<Outcome<T>> outcome;
        spawn<T>(std::move(task), [&](Outcome<T> o) { outcome = std::move(o); });
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        return outcome ? std::move(*outcome) : Outcome<T>{};
    }

    AccountSettings settings() const {
        return {server.origin(), std::string(kTestClientID), server.origin()};
    }
    // An address where nothing listens (a port just given back).
    static std::string refusedOrigin() {
        ListeningSocket socket;
        std::string origin = "http://127.0.0.1:" + std::to_string(socket.port());
        socket.release();
        return origin;
    }

    ManualLoop loop;
    FixtureHttpServer server;
    TempDir dir;
    SimPlatform platform;
};

}  // namespace quillstar::test
