#pragma once
// The page's import of a workflow configuration ("nativeWorkflowConfigPicker", with reply): an
// open panel as a sheet on the page's window, limited to YAML and JSON files, and the chosen
// file's name and UTF-8 text as the reply, or a status that says why there is none. Every
// refusal is a reply; the picker keeps nothing but the panel on screen and writes no log.
//
//   auto picker = std::make_shared<NativeWorkflowConfigPicker>(entryURL);
//   configuration.addScriptMessageHandlerWithReply("nativeWorkflowConfigPicker", picker, SenderPolicy::anyFrame());
//   picker->setWebView(view);   // once the view exists: the window the sheet goes on
//
// Main thread only.

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/Panels.h"
#include "Platform/PlatformWebView.h"
#include "Support/Json.h"

namespace quillstar {

class NativeWorkflowConfigPicker final : public ScriptMessageHandlerWithReply,
                                         public std::enable_shared_from_this<NativeWorkflowConfigPicker> {
public:
    static constexpr const char* kMessageName = "nativeWorkflowConfigPicker";

    // Error texts of the page's call.
    static constexpr const char* kInvalidRequest = "无效的配置文件选择请求";
    static constexpr const char* kCannotShowPanel = "当前窗口无法打开文件选择器，请关闭其他系统弹窗后重试";
    // Messages of a "failed" result.
    static constexpr const char* kWrongExtension = "请选择 .yaml、.yml 或 .json 配置文件";
    static constexpr const char* kNotRegularFile = "请选择普通配置文件";
    static constexpr const char* kReadFailed = "读取配置文件失败，请检查文件访问权限后重试";
    static constexpr const char* kTooLarge = "请选择不超过 250 KB 的配置文件";
    static constexpr const char* kNotUtf8 = "配置文件须使用 UTF-8 编码";

    static constexpr std::size_t kMaxBytes = 256'000;

    // `entryURL`: the page's loopback entry URL; its scheme, host and explicit port are the
    // only sender origin heard.
    explicit NativeWorkflowConfigPicker(std::string entryURL);
    ~NativeWorkflowConfigPicker() override;

    void setWebView(std::weak_ptr<PlatformWebView> webView) { webView_ = std::move(webView); }
    void didReceiveScriptMessage(const ScriptMessage& message, std::function<void(ScriptResult)> reply) override;

    // {"status": "selected", "name", "text"} or {"status": "failed", "message"}.
    static Json readConfigFile(const std::filesystem::path& path);

    bool isShowingPanel() const { return openPanel_ != nullptr; }

private:
    bool isFromPage(const ScriptMessage& message) const;

    std::string entryURL_;
    std::weak_ptr<PlatformWebView> webView_;
    std::shared_ptr<PanelHandle> openPanel_;
};

}  // namespace quillstar
