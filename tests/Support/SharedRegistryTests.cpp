// The registry behind a type's `shared()`: stacked registrations, each connection removing
// exactly its own entry, and loud failures when nothing is registered or a thread strays.
#include "Support/SharedRegistry.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Support/ManualLoop.h"

using namespace quillstar;

namespace {

struct Service {
    std::string name;
};

// The name of the service that answers now, or nothing when `current()` throws.
std::optional<std::string> answering(const SharedRegistry<Service>& registry) {
    try {
        return registry.current().name;
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
}

}  // namespace

TEST(SharedRegistry, TheLatestRegistrationAnswersAndEachConnectionRemovesOnlyItsOwn) {
    ManualLoop loop;
    SharedRegistry<Service> registry("no service registered");
    Service app{"app"}, test{"test"};

    auto first = registry.add(app);
    EXPECT_EQ(answering(registry), "app");
    auto second = registry.add(test);
    auto third = registry.add(app);  // the same instance again: its own entry
    EXPECT_EQ(answering(registry), "app");

    // Out of order: ending an earlier registration leaves the latest answering.
    first.disconnect();
    EXPECT_EQ(answering(registry), "app") << "the third registration still stands";
    third.disconnect();
    EXPECT_EQ(answering(registry), "test");
    third.disconnect();  // a second end does nothing
    EXPECT_EQ(answering(registry), "test");
    second.disconnect();
    EXPECT_EQ(answering(registry), std::nullopt);
}

TEST(SharedRegistry, NothingRegisteredThrowsWithTheRegistrysMessage) {
    SharedRegistry<Service> registry("no service registered");
    try {
        registry.current();
        FAIL() << "current() with nothing registered";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "no service registered");
    }
}

TEST(SharedRegistry, AConnectionThatOutlivesTheRegistryEndsHarmlessly) {
    Service app{"app"};
    Connection registration;
    {
        SharedRegistry<Service> registry("no service registered");
        registration = registry.add(app);
    }
    registration.disconnect();
}

TEST(SharedRegistry, RegisteringReadingOrDisconnectingOffTheMainThreadAborts) {
#if !QUILLSTAR_THREAD_CHECKS
    GTEST_SKIP() << "thread checks are compiled out";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void(SharedRegistry<Service>&, Service&)> offMain;
    };
    const Case cases[] = {
        {"add", [](auto& registry, auto& service) { std::thread([&] { (void)registry.add(service); }).join(); }},
        {"current", [](auto& registry, auto& service) {
             auto registration = registry.add(service);
             std::thread([&] { (void)registry.current(); }).join();
         }},
        {"disconnect", [](auto& registry, auto& service) {
             auto registration = registry.add(service);
             std::thread([&] { registration.disconnect(); }).join();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                ManualLoop loop;
                SharedRegistry<Service> registry("no service registered");
                Service service{"service"};
                c.offMain(registry, service);
            },
            "off the main thread");
    }
#endif
}
