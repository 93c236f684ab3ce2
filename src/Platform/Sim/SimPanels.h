#pragma once
#include <deque>
#include <vector>

#include "Platform/Panels.h"

namespace quillstar {

// Panels stay open until the test answers them, oldest first.
class SimPanels final : public Panels {
public:
    void runSavePanel(const SavePanelSpec& spec, std::function<void(std::optional<std::filesystem::path>)> done) override {
        saveSpecs_.push_back(spec);
        openSaves_.push_back(std::move(done));
    }
    void runOpenPanel(const OpenPanelSpec& spec, const PlatformWebView* attachedTo,
                      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override {
        openSpecs_.push_back({spec, attachedTo});
        openOpens_.push_back(std::move(done));
    }

    struct OpenRequest {
        OpenPanelSpec spec;
        const PlatformWebView* attachedTo;
    };
    const std::vector<SavePanelSpec>& savePanels() const { return saveSpecs_; }
    const std::vector<OpenRequest>& openPanels() const { return openSpecs_; }
    std::size_t openSavePanelCount() const { return openSaves_.size(); }
    std::size_t openOpenPanelCount() const { return openOpens_.size(); }

    // Answers the oldest open save panel: a path, or none for "cancelled".
    void answerSave(std::optional<std::filesystem::path> path) {
        auto done = std::move(openSaves_.front());
        openSaves_.pop_front();
        done(std::move(path));
    }
    void answerOpen(std::optional<std::vector<std::filesystem::path>> paths) {
        auto done = std::move(openOpens_.front());
        openOpens_.pop_front();
        done(std::move(paths));
    }

private:
    std::vector<SavePanelSpec> saveSpecs_;
    std::vector<OpenRequest> openSpecs_;
    std::deque<std::function<void(std::optional<std::filesystem::path>)>> openSaves_;
    std::deque<std::function<void(std::optional<std::vector<std::filesystem::path>>)>> openOpens_;
};

}  // namespace quillstar
