/*
 * Follows links from the page to their targets: mail and telephone links go to the desktop, web
 * addresses to one in-app window that is built on first need and then reused. The shared presenter
 * receives a link either through a navigation of the page's view or directly, and handles it on a
 * later loop turn, so the loop has to run before anything can be checked. The window's controller
 * and web view exist only after that first link.
 */
#include <gtest/gtest.h>

#include "PageWebViewFixture.h"

using namespace quillstar;

namespace {

class InAppBrowser : public test::PageWebViewFixture {
protected:
    ExternalBrowserPresenter& presenter() { return ExternalBrowserPresenter::shared(); }
    // Takes the whole path a clicked link takes, then runs the loop because the routing is put off
    // to a later turn.
    void open(const std::string& url) {
        sim->navigate({url, TargetFrame::Main, NavigationType::LinkActivated});
        loop.runUntilIdle();
    }
};

}  // namespace

TEST_F(InAppBrowser, MailAndTelephoneLinksGoToTheDesktopWithoutAWindow) {
    open("mailto:help@example.com");
    open("tel:10086");
    EXPECT_EQ(platform->workspace->openedURLs(), (std::vector<std::string>{"mailto:help@example.com", "tel:10086"}));
    EXPECT_FALSE(presenter().browserWindowController());
    EXPECT_TRUE(platform->windows->windows().empty());
}

TEST_F(InAppBrowser, OneReusableWindowTitledWithTheHost) {
    presenter().present("https://example.com/a", sim);
    EXPECT_FALSE(presenter().browserWindowController()) << "routed on the next loop turn";
    loop.runUntilIdle();
    ASSERT_EQ(platform->windows->windows().size(), 1u);
    auto window = platform->windows->windows()[0];
    EXPECT_EQ(window->spec().defaultWidth, 1100);
    EXPECT_EQ(window->spec().defaultHeight, 800);
    EXPECT_EQ(window->spec().minWidth, 480);
    EXPECT_EQ(window->spec().minHeight, 400);
    EXPECT_TRUE(window->spec().centered);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->title(), "example.com");

    auto* controller = presenter().browserWindowController();
    ASSERT_TRUE(controller);
    auto view = std::dynamic_pointer_cast<SimPlatformWebView>(controller->webView());
    EXPECT_EQ(window->webView(), view);
    EXPECT_TRUE(view->configuration().handlers.empty()) << "none of the page's bridges";
    EXPECT_TRUE(view->configuration().userScripts.empty()) << "none of the page's scripts";
    ASSERT_EQ(view->loads().size(), 1u);
    EXPECT_EQ(view->loads()[0].url, "https://example.com/a");
    EXPECT_EQ(view->loads()[0].timeoutSeconds, 60);

    // Closing hides the window without giving it up: the next link shows the same object again and
    // loads into the same view.
    window->close();
    open("http://other.example.org:8080/b");
    EXPECT_EQ(platform->windows->windows().size(), 1u) << "the same window again";
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->title(), "other.example.org");
    EXPECT_EQ(view->loads().back().url, "http://other.example.org:8080/b");

    // This address has no host, so the title falls back to a general word. Calling route directly
    // skips the wait for the loop.
    presenter().route("urn:isbn:123");
    EXPECT_EQ(window->title(), "网页");
}

TEST_F(InAppBrowser, NewWindowRequestsInsideTheWindowLoadThere) {
    open("https://example.com/");
    auto view = std::dynamic_pointer_cast<SimPlatformWebView>(presenter().browserWindowController()->webView());
    view->requestNewWindow({"https://example.com/popup", TargetFrame::None, NavigationType::LinkActivated});
    EXPECT_EQ(view->loads().back().url, "https://example.com/popup");
    EXPECT_EQ(platform->windows->windows().size(), 1u);
    EXPECT_EQ(platform->webViews->created().size(), 2u) << "the page's view and the window's, no third";
}

TEST_F(InAppBrowser, NothingHappensWhenTheSourceWentAway) {
    std::weak_ptr<PlatformWebView> gone;
    {
        auto source = std::make_shared<SimPlatformWebView>(WebViewConfiguration{});
        gone = source;
        // Leaving this block destroys the source while the request is still queued. The presenter
        // holds it weakly, so by the time the loop runs there is no source and the request is
        // dropped.
        presenter().present("https://example.com/", gone);
    }
    loop.runUntilIdle();
    EXPECT_FALSE(presenter().browserWindowController());
    EXPECT_TRUE(platform->windows->windows().empty());
}
