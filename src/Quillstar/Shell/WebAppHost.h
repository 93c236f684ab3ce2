#pragma once
// Brings the page up: finds the entry file in the bundle, starts the loopback server once and
// publishes the entry URL or the reason the start failed.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Bundle.h"
#include "Support/Signal.h"
#include "Support/Task.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class LocalWebServer;

// "www/index.html" among the bundle's resources, when it exists.
std::optional<std::filesystem::path> webAppIndexURL(const Bundle& bundle);

class WebAppHost {
public:
    WebAppHost();
    ~WebAppHost();

    const std::optional<std::string>& entryURL() const { return entryURL_; }
    const std::optional<std::string>& failureMessage() const { return failureMessage_; }
    const std::optional<std::string>& pageLoadFailure() const { return pageLoadFailure_; }
    LocalWebServer* server() const { return server_.get(); }
    bool isStarting() const { return isStarting_; }

    void setPageLoadFailure(std::optional<std::string> failure);
    // For work that may outlive the host (a retry finishing after the window went).
    WeakPtr<WebAppHost> weak() const { return weakFactory_.weak(); }
    // Emitted after any published field changed.
    Signal<> changed;

    // Safe to call any number of times: one start at a time, and nothing once running.
    Task<void> start();

private:
    void publish();

    std::optional<std::string> entryURL_;
    std::optional<std::string> failureMessage_;
    std::optional<std::string> pageLoadFailure_;
    std::unique_ptr<LocalWebServer> server_;
    bool isStarting_ = false;
    WeakPtrFactory<WebAppHost> weakFactory_{this};
};

}  // namespace quillstar
