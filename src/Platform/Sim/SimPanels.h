#pragma once
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Panels.h"

namespace quillstar {

// Panels stay open until the test answers them, oldest first, or their handle cancels them.
class SimPanels final : public Panels {
public:
    std::shared_ptr<PanelHandle> runSavePanel(const SavePanelSpec& spec,
                                              std::function<void(std::optional<std::filesystem::path>)> done) override {
        saveSpecs_.push_back(spec);
        auto entry = std::make_shared<SaveEntry>();
        entry->done = std::move(done);
        openSaves_.push_back(entry);
        return std::make_shared<Handle>([this, weak = std::weak_ptr<SaveEntry>(entry)] {
            if (auto e = weak.lock())
                if (auto complete = take(openSaves_, e)) complete(std::nullopt);
        });
    }
    std::shared_ptr<PanelHandle> runOpenPanel(
        const OpenPanelSpec& spec, const PlatformWebView* attachedTo,
        std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override {
        openSpecs_.push_back({spec, attachedTo});
        auto entry = std::make_shared<OpenEntry>();
        entry->done = std::move(done);
        entry->sheetOf = spec.asSheet ? attachedTo : nullptr;
        openOpens_.push_back(entry);
        return std::make_shared<Handle>([this, weak = std::weak_ptr<OpenEntry>(entry)] {
            if (auto e = weak.lock())
                if (auto complete = take(openOpens_, e)) complete(std::nullopt);
        });
    }

    struct OpenRequest {
        OpenPanelSpec spec;
        const PlatformWebView* attachedTo;
    };
    const std::vector<SavePanelSpec>& savePanels() const { return saveSpecs_; }
    const std::vector<OpenRequest>& openPanels() const { return openSpecs_; }
    std::size_t openSavePanelCount() const { return openSaves_.size(); }
    std::size_t openOpenPanelCount() const { return openOpens_.size(); }
    // Whether an open panel shown as a sheet for `view` is still open.
    bool hasSheetFor(const PlatformWebView* view) const {
        for (const auto& e : openOpens_)
            if (view && e->sheetOf == view) return true;
        return false;
    }

    // Answers the oldest open save panel: a path, or none for "cancelled".
    void answerSave(std::optional<std::filesystem::path> path) {
        auto entry = openSaves_.front();
        take(openSaves_, entry)(std::move(path));
    }
    void answerOpen(std::optional<std::vector<std::filesystem::path>> paths) {
        auto entry = openOpens_.front();
        take(openOpens_, entry)(std::move(paths));
    }

private:
    struct SaveEntry {
        std::function<void(std::optional<std::filesystem::path>)> done;
    };
    struct OpenEntry {
        std::function<void(std::optional<std::vector<std::filesystem::path>>)> done;
        const PlatformWebView* sheetOf = nullptr;
    };
    class Handle final : public PanelHandle {
    public:
        explicit Handle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
        void cancel() override {
            if (auto c = std::exchange(cancel_, nullptr)) c();
        }

    private:
        std::function<void()> cancel_;
    };

    // Removes `entry` from `queue` and gives its completion; none when it already completed.
    // (The caller makes the answer at the call: copying a disengaged optional through here made
    // g++ 12 see uninitialised reads under the sanitizers.)
    template <typename Queue, typename Entry>
    static auto take(Queue& queue, const Entry& entry) -> decltype(entry->done) {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (*it != entry) continue;
            auto done = std::move(entry->done);
            queue.erase(it);
            return done;
        }
        return {};
    }

    std::vector<SavePanelSpec> saveSpecs_;
    std::vector<OpenRequest> openSpecs_;
    std::deque<std::shared_ptr<SaveEntry>> openSaves_;
    std::deque<std::shared_ptr<OpenEntry>> openOpens_;
};

}  // namespace quillstar
