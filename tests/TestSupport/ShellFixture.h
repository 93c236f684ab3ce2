#pragma once
// A simulated platform on the virtual-time loop, with a bundle folder the test can shape.

#include <gtest/gtest.h>

#include <memory>

#include "FernhillUpdater/MacUpdater.h"
#include "Platform/Sim/SimPlatform.h"
#include "Support/ManualLoop.h"
#include "TestSupport/AppUnderTest.h"  // freeLoopbackPort
#include "TestSupport/TempDir.h"

namespace quillstar::test {

// Writes a bundle: Info.plist with the identifier and versions, and (unless told otherwise)
// www/index.html.
void writeBundle(const TempDir& dir, bool withIndex = true, PropertyValue::Dictionary extraInfo = {});


class ShellFixture : public ::testing::Test {
protected:
    explicit ShellFixture(bool withIndex = true);
    ~ShellFixture() override;

    ManualLoop loop;
    TempDir bundleDir;
    std::unique_ptr<SimPlatform> platform;
    // A fresh updater per test, registered as the application registers its own (an
    // application built in the test registers another in front of it while it lives).
    MacUpdater updater;
    Connection updaterRegistration = MacUpdater::registerShared(updater);
    int port = 0;  // stored as the remembered port, so every test binds its own
};

}  // namespace quillstar::test
