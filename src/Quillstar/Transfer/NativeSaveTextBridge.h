#pragma once
// The page's text exports ("nativeSaveText"): a CSV, text, YAML or JSON text the page produced,
// written to a file the user picks in the save panel. Answers go to the page's
// `window.__nativeSaveText__.resolve(id, result)` or `.reject(id, message)`, one per accepted
// request; one export at a time.
//
//   auto bridge = std::make_shared<NativeSaveTextBridge>();
//   configuration.addScriptMessageHandler("nativeSaveText", bridge, SenderPolicy{true, std::nullopt, std::nullopt});
//   bridge->setWebView(view);   // once the view exists
//
// Main thread only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/PlatformWebView.h"
#include "Support/Json.h"
#include "Support/Logger.h"

namespace quillstar {

class NativeSaveTextBridge final : public ScriptMessageHandler,
                                   public std::enable_shared_from_this<NativeSaveTextBridge> {
public:
    static constexpr const char* kMessageName = "nativeSaveText";

    // The page's texts.
    static constexpr const char* kBusy = "请先完成当前文件的保存";
    static constexpr const char* kInvalidRequest = "导出文件名或内容无效";
    static constexpr const char* kTooLarge = "导出内容超过 10 MB，请缩小时间范围";
    static constexpr const char* kInvalidChosenName = "请输入有效的文本文件名";
    static constexpr const char* kWriteFailed = "文件保存失败，请检查所选位置是否可写";

    // UTF-8 bytes, a CSV's byte-order mark included.
    static constexpr std::size_t kContentLimit = 10'485'760;
    static constexpr std::size_t kMaxNameUtf16Units = 180;

    NativeSaveTextBridge();
    // A save panel still open stays; its choice then finds no bridge and is dropped.
    ~NativeSaveTextBridge() override;

    void setWebView(std::weak_ptr<PlatformWebView> webView) { webView_ = std::move(webView); }
    void didReceiveScriptMessage(const ScriptMessage& message) override;

    // A name the page may propose and the user may choose: a text file's name that every common
    // file system, Windows' included, can hold.
    static bool isValidExportFileName(std::string_view name);

    bool isBusy() const { return activeID_.has_value(); }

private:
    void panelDidEnd(std::optional<std::filesystem::path> chosen, const std::string& bytes);
    // Evaluates `window.__nativeSaveText__.<method>.apply(window.__nativeSaveText__, <arguments>)`
    // while the view shows a loopback page; nothing otherwise.
    void callPage(const std::string& method, const Json& arguments);

    std::weak_ptr<PlatformWebView> webView_;
    Logger logger_;
    std::optional<std::string> activeID_;
};

}  // namespace quillstar
