#pragma once
#include <functional>
#include <optional>
#include <vector>

#include "Platform/Window.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class SimWindow final : public Window {
public:
    enum class Content { None, Loading, Failure, WebView };

    explicit SimWindow(WindowSpec spec) : spec_(std::move(spec)), title_(spec_.title) {}
    const std::string& identifier() const override { return spec_.identifier; }
    std::string title() const override { return title_; }
    void setTitle(const std::string& title) override { title_ = title; }
    WindowDelegate* delegate() const override { return delegate_; }
    void setDelegate(WindowDelegate* delegate) override { delegate_ = delegate; }
    void show() override { visible_ = true; }
    void performClose() override;
    void close() override;
    bool isVisible() const override { return visible_; }
    bool isKey() const override { return visible_ && key_; }

    void showLoading(LoadingViewModel model) override;
    void showFailure(FailureViewModel model) override;
    void showWebView(std::shared_ptr<PlatformWebView> webView) override;
    void showWebViewBelowButton(std::shared_ptr<PlatformWebView> webView, const TopButtonSpec& button,
                                std::function<void()> action) override;
    void beginSheet(const std::shared_ptr<Window>& sheet) override;
    void endSheet(Window& sheet) override;
    Window* sheetParent() const override { return sheetParent_; }
    void makeKeyAndOrderFront() override;
    KeyMonitorId addKeyMonitor(KeyMonitor monitor) override { return keyMonitors_.add(std::move(monitor)); }
    void removeKeyMonitor(KeyMonitorId id) override { keyMonitors_.remove(id); }

    const WindowSpec& spec() const { return spec_; }
    Content content() const { return content_; }
    const LoadingViewModel& loading() const { return loading_; }
    const FailureViewModel& failure() const { return failure_; }
    const std::shared_ptr<PlatformWebView>& webView() const { return webView_; }
    // The button above the web view, when the content has one.
    const std::optional<TopButtonSpec>& topButton() const { return topButton_; }
    // Presses that button; false when there is none.
    bool pressTopButton();
    // The sheet begun on this window and not yet ended.
    const std::shared_ptr<Window>& attachedSheet() const { return sheet_; }
    // How many times the window was brought to the front.
    int orderFrontCount() const { return orderFronts_; }
    bool wasClosed() const { return closed_; }
    void setKey(bool key) { key_ = key; }
    // Presses the failure view's retry button if it is enabled.
    void clickRetry();
    // A key press in the window: the monitors see it first; unless one consumes it, it reaches
    // the content (recorded in `passedKeys`). Returns whether it was consumed.
    bool pressKey(const KeyEvent& event);
    const std::vector<KeyEvent>& passedKeys() const { return passedKeys_; }

private:
    WindowSpec spec_;
    std::string title_;
    WindowDelegate* delegate_ = nullptr;
    bool visible_ = false;
    bool key_ = true;
    bool closed_ = false;
    Content content_ = Content::None;
    LoadingViewModel loading_;
    FailureViewModel failure_;
    std::shared_ptr<PlatformWebView> webView_;
    std::optional<TopButtonSpec> topButton_;
    std::function<void()> topButtonAction_;
    std::shared_ptr<Window> sheet_;
    Window* sheetParent_ = nullptr;
    int orderFronts_ = 0;
    KeyMonitorList keyMonitors_;
    std::vector<KeyEvent> passedKeys_;
    WeakPtrFactory<SimWindow> weakFactory_{this};
};

class SimWindowSystem final : public WindowSystem {
public:
    std::shared_ptr<Window> createWindow(const WindowSpec& spec) override;
    const std::vector<std::shared_ptr<SimWindow>>& windows() const { return windows_; }
    std::shared_ptr<SimWindow> window(const std::string& identifier) const;
    std::shared_ptr<Window> windowShowing(const PlatformWebView& webView) const override;

private:
    std::vector<std::shared_ptr<SimWindow>> windows_;
};

}  // namespace quillstar
