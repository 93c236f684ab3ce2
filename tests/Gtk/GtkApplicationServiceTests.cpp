// The GTK application service with the application's own delegate and notification service.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Gtk/GtkApplicationService.h"
#include "Platform/Platform.h"
#include "Quillstar/Notifications/NativeNotificationService.h"
#include "Quillstar/Shell/MacAppDelegate.h"
#include "Support/Logger.h"
#include "Gtk/GtkTestFixture.h"

using namespace quillstar;

namespace {

// Installs a fresh application service as the platform's for each test and removes it afterwards.
class GtkApplicationServiceTest : public test::GtkTestFixture {
protected:
    void SetUp() override {
        GtkTestFixture::SetUp();
        // Leaves app null, which tells TearDown that nothing was installed.
        if (IsSkipped()) return;
        // Non-unique, so the test neither claims the application's bus name nor hands over to a
        // running instance.
        app = gtk_application_new("cn.ostrovan.app.tests", G_APPLICATION_NON_UNIQUE);
        service = std::make_shared<gtk::GtkApplicationService>(app, "1.0");
        Platform platform;
        platform.application = service;
        Platform::install(std::move(platform));
    }
    void TearDown() override {
        if (app) {
            // Undoes SetUp in reverse: the service was built on app, so the test's reference to
            // app goes last.
            Platform::uninstall();
            service.reset();
            g_object_unref(app);
        }
        GtkTestFixture::TearDown();
    }

    GtkApplication* app = nullptr;
    std::shared_ptr<gtk::GtkApplicationService> service;
};

}  // namespace

TEST_F(GtkApplicationServiceTest, WithoutAPushServiceEveryWaitingRegistrationEndsInTheFailure) {
    MacAppDelegate delegate;
    // The delegate is a local while the service belongs to the fixture and outlives it, so the
    // pointer is cleared at the end of the test.
    service->setDelegate(&delegate);
    NativeNotificationService notifications;
    auto registration = NativeNotificationService::registerShared(notifications);
    LogCapture log;

    std::vector<std::optional<std::string>> results;
    // Both waits are made before the main loop turns, so they share one registration: two empty
    // results but a single logged failure.
    notifications.waitForRegistration([&](auto token) { results.push_back(token); });
    notifications.waitForRegistration([&](auto token) { results.push_back(token); });
    EXPECT_TRUE(results.empty()) << "answered on a later turn";
    ASSERT_TRUE(spinUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(log.count("APNs 注册失败: 当前系统不提供远程推送服务"), 1u) << "one registration for both";

    // The next wait asks again and ends the same way.
    notifications.waitForRegistration([&](auto token) { results.push_back(token); });
    ASSERT_TRUE(spinUntil([&] { return results.size() == 3; }));
    EXPECT_EQ(results.back(), std::nullopt);
    // The count covers the whole capture: one failure from the first pair of waits and one from
    // this wait. An answer remembered from the first failure would have left it at 1.
    EXPECT_EQ(log.count("APNs 注册失败: 当前系统不提供远程推送服务"), 2u);
    service->setDelegate(nullptr);
}
