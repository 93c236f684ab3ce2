#pragma once
// Tests of D-Bus services against buses of their own: the GLib main loop as the main loop (no
// display needed), a throw-away home, configuration and runtime folder for everything they
// start, private buses (TestSupport/PrivateBus.h), and helper processes whose standard output
// is collected line by line.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Gtk/GLibMainLoop.h"
#include "Support/Process/ChildProcess.h"
#include "TestSupport/PrivateBus.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {

// A child process whose output the test reads as lines.
struct HelperProcess {
    std::unique_ptr<ChildProcess> process;
    std::string pending;
    std::vector<std::string> lines;
    std::string errors;
    bool exited = false;

    bool has(const std::string& line) const {
        for (auto& l : lines)
            if (l == line) return true;
        return false;
    }
    std::size_t countPrefix(const std::string& prefix) const {
        std::size_t n = 0;
        for (auto& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

class PrivateBusFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = PrivateBus::unavailableReason()) QUILLSTAR_MISSING(*why);
        loop_ = std::make_unique<gtk::GLibMainLoop>();
        MainLoop::setMain(loop_.get());
        for (auto* folder : {"home", "home/.config", "runtime"}) std::filesystem::create_directories(dir_ / folder);
        ::chmod((dir_ / "runtime").c_str(), 0700);
    }

    void TearDown() override {
        // Helpers first (they may hold the bus), then the buses.
        for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) stop(**it);
        helpers_.clear();
        for (auto& bus : buses_) bus->stop();
        if (loop_) MainLoop::setMain(nullptr);
    }

    // The environment every helper gets: nothing of the test machine's own session.
    std::map<std::string, std::string> baseEnvironment() const {
        return {{"PATH", "/usr/bin:/bin"},
                {"HOME", (dir_ / "home").string()},
                {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()}};
    }

    HelperProcess& spawnHelper(const std::string& executable, std::vector<std::string> arguments,
                               std::map<std::string, std::string> extraEnvironment = {}) {
        auto helper = std::make_unique<HelperProcess>();
        HelperProcess* h = helper.get();
        ChildProcess::Options options;
        options.executable = executable;
        options.arguments = std::move(arguments);
        options.environment = baseEnvironment();
        for (auto& [k, v] : extraEnvironment) options.environment[k] = v;
        auto child = ChildProcess::spawn(std::move(options),
                                         {.output =
                                              [h](std::string_view bytes) {
                                                  h->pending += bytes;
                                                  for (auto nl = h->pending.find('\n'); nl != std::string::npos;
                                                       nl = h->pending.find('\n')) {
                                                      h->lines.push_back(h->pending.substr(0, nl));
                                                      h->pending.erase(0, nl + 1);
                                                  }
                                              },
                                          .error = [h](std::string_view bytes) { h->errors += bytes; },
                                          .exit = [h](ChildProcess::Exit) { h->exited = true; }});
        EXPECT_TRUE(child.hasValue()) << executable;
        if (child.hasValue()) h->process = std::move(child.value());
        else h->exited = true;
        helpers_.push_back(std::move(helper));
        return *h;
    }

    // Ends a helper and waits until it is gone.
    void stop(HelperProcess& helper) {
        if (!helper.process || helper.exited) return;
        helper.process->terminate();
        if (!spinUntil([&] { return helper.exited; }, 10)) {
            helper.process->kill();
            spinUntil([&] { return helper.exited; }, 5);
        }
    }

    // Starts a private bus of `type` (see TestSupport/PrivateBus.h) that lives until TearDown;
    // its address ("" on failure).
    std::string startBus(const std::string& type) {
        auto& bus = *buses_.emplace_back(std::make_unique<PrivateBus>());
        if (auto failed = bus.start(type, baseEnvironment())) {
            ADD_FAILURE() << *failed;
            return "";
        }
        return bus.address();
    }

    // Iterates the default context until `done`, within a bound.
    bool spinUntil(const std::function<bool()>& done, double seconds = 15) {
        gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
        while (!done()) {
            if (g_get_monotonic_time() > deadline) return false;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return true;
    }
    // A few more turns, so events that should not come get their chance to.
    void settle(double seconds = 0.5) {
        gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
        while (g_get_monotonic_time() < until) {
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
    }

    TempDir dir_;
    std::unique_ptr<gtk::GLibMainLoop> loop_;
    std::vector<std::unique_ptr<HelperProcess>> helpers_;
    std::vector<std::unique_ptr<PrivateBus>> buses_;
};

}  // namespace quillstar::test
