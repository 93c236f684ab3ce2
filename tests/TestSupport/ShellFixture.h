#pragma once
// A simulated platform on the virtual-time loop, with a bundle folder the test can shape.

#include <gtest/gtest.h>

#include <memory>

#include "FernhillUpdater/MacUpdater.h"
#include "Platform/Sim/SimPlatform.h"
#include "Support/ManualLoop.h"
#include "TestSupport/LoopbackSockets.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {

// Writes a bundle: Info.plist with the identifier and versions, and (unless told otherwise)
// www/index.html.
void writeBundle(const TempDir& dir, bool withIndex = true, PropertyValue::Dictionary extraInfo = {});


class ShellFixture : public ::testing::Test {
protected:
    explicit ShellFixture(bool withIndex = true);
    ~ShellFixture() override;

    // Holds a free loopback port busy and makes it the remembered one, so the next start of
    // the loopback server waits for it; release the socket to let the start through.
    std::unique_ptr<ListeningSocket> holdRememberedPort();

    // The loopback server's remembered port. The fixture's bundle lets the server bind any free
    // port while none is remembered; it then remembers the one it got, which this reads back
    // (0 before any start: tests that need the port first use holdRememberedPort()).
    struct RememberedPort {
        ShellFixture* fixture;
        operator int() const;
    };

    ManualLoop loop;
    TempDir bundleDir;
    std::unique_ptr<SimPlatform> platform;
    // A fresh updater per test, registered as the application registers its own (an
    // application built in the test registers another in front of it while it lives).
    MacUpdater updater;
    Connection updaterRegistration = MacUpdater::registerShared(updater);
    RememberedPort port{this};
};

}  // namespace quillstar::test
