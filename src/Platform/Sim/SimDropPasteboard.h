#pragma once
// Scripted drags: what a drag offers (built with SimDropPasteboardBuilder), the drag itself
// (SimDrag, played on a SimPlatformWebView) and file promises that deliver when the test says so.
//
//   auto promise = std::make_shared<SimFilePromise>(std::vector<std::string>{"public.jpeg"});
//   auto board = SimDropPasteboardBuilder().file("/tmp/a.txt").promise(promise).build();
//   view->drop(SimDrag::of(board));          // after dragEnter
//   promise->deliver(*promise->requestedDestination() / "b.jpg");

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/DropTarget.h"

namespace quillstar {

// A file promise whose files arrive when the test delivers them. `receive` only records; the
// reader runs on the thread that calls `deliver` or `fail`, as often as they are called.
class SimFilePromise final : public DropFilePromise {
public:
    using Reader = std::function<void(Expected<std::filesystem::path, DropPromiseFailure>)>;

    explicit SimFilePromise(std::vector<std::string> fileTypes) : fileTypes_(std::move(fileTypes)) {}

    std::vector<std::string> fileTypes() const override { return fileTypes_; }
    void receive(const std::filesystem::path& destination, Reader reader) override {
        std::lock_guard lock(mutex_);
        destination_ = destination;
        reader_ = std::move(reader);
        ++receiveCount_;
    }

    // Where the receiver asked for the files; none before `receive`.
    std::optional<std::filesystem::path> requestedDestination() const {
        std::lock_guard lock(mutex_);
        return destination_;
    }
    int receiveCount() const {
        std::lock_guard lock(mutex_);
        return receiveCount_;
    }
    // One file delivered at `path` (anywhere: the receiver decides whether it accepts it).
    // False when nobody asked for the files yet.
    bool deliver(const std::filesystem::path& path) { return answer(path); }
    // One file that could not be delivered, with an errno value.
    bool fail(int errorNumber = EIO) { return answer(makeUnexpected(DropPromiseFailure{errorNumber})); }

private:
    bool answer(Expected<std::filesystem::path, DropPromiseFailure> outcome) {
        Reader reader;
        {
            std::lock_guard lock(mutex_);
            reader = reader_;
        }
        if (!reader) return false;
        reader(std::move(outcome));
        return true;
    }

    const std::vector<std::string> fileTypes_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> destination_;
    Reader reader_;
    int receiveCount_ = 0;
};

// Builds a pasteboard snapshot; each kind of content adds its type once, in the order first added.
class SimDropPasteboardBuilder {
public:
    SimDropPasteboardBuilder& file(std::filesystem::path path) {
        addType(DropPasteboard::kFileListType);
        board_->items.emplace_back(std::move(path));
        return *this;
    }
    SimDropPasteboardBuilder& files(const std::vector<std::filesystem::path>& paths) {
        for (const auto& p : paths) file(p);
        return *this;
    }
    SimDropPasteboardBuilder& promise(std::shared_ptr<DropFilePromise> promise) {
        addType(DropPasteboard::kFilePromiseType);
        board_->items.emplace_back(std::move(promise));
        return *this;
    }
    // The legacy file-name list as its property list (any JSON: the reader checks its shape).
    SimDropPasteboardBuilder& legacyFileNames(Json names) {
        addType(DropPasteboard::kLegacyFileNamesType);
        board_->legacyFileNames = std::move(names);
        return *this;
    }
    // An image type with its bytes, or without any (offered, but gives no data).
    SimDropPasteboardBuilder& image(const std::string& type, std::optional<std::string> bytes) {
        addType(type);
        if (bytes) board_->imageData[type] = std::move(*bytes);
        return *this;
    }
    // Any other offered type, e.g. "text/plain".
    SimDropPasteboardBuilder& type(const std::string& type) {
        addType(type);
        return *this;
    }
    std::shared_ptr<DropPasteboard> build() { return std::exchange(board_, std::make_shared<DropPasteboard>()); }

private:
    void addType(const std::string& type) {
        if (!board_->offers(type)) board_->types.push_back(type);
    }
    std::shared_ptr<DropPasteboard> board_ = std::make_shared<DropPasteboard>();
};

inline DragSourceActions copyAction() {
    DragSourceActions actions;
    actions.copy = true;
    return actions;
}

// One drag as the view is handed it: the source's types and actions, and what a drop reads.
struct SimDrag {
    DragInfo info;
    std::shared_ptr<const DropPasteboard> pasteboard;

    // A drag of `pasteboard`'s types (none for a null one) with the given source actions.
    static SimDrag of(std::shared_ptr<const DropPasteboard> pasteboard, DragSourceActions actions = copyAction()) {
        SimDrag drag;
        if (pasteboard) drag.info.types = pasteboard->types;
        drag.info.actions = actions;
        drag.pasteboard = std::move(pasteboard);
        return drag;
    }
};

}  // namespace quillstar
