// Staging a drop's items on the bridge's queue, and the sheet that lets the user pick a dropped
// file the application was refused.
//
// Work on the queue sees only the store, the item's own values and the batch's id. It holds the
// bridge and the batch weakly and never locks them there, so neither can be destroyed on the
// queue's thread; the completion it hands back locks them on the main thread.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/FileCoordination.h"
#include "Platform/Panels.h"
#include "Platform/Platform.h"
#include "Quillstar/Transfer/NativeFileDropBridge.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace fs = std::filesystem;
namespace rules = NativeFileDropRules;
using Input = rules::Input;

namespace {

using Descriptor = NativePasteFileStore::Descriptor;
using Failure = NativePasteFileStore::DropFileFailure;
using Staged = Expected<Descriptor, Failure>;

std::shared_ptr<FileCoordinator> installedFileCoordinator() {
    return Platform::isInstalled() ? Platform::current().fileCoordinator : nullptr;
}

// Queue thread. Runs `stage` on `file`; a refusal to read gets one coordinated second try, with
// whatever path the coordinator hands over. Without a coordinator, or when it cannot give
// access, the first failure stands.
Staged coordinatedRead(const fs::path& file, FileCoordinator* coordinator,
                       const std::function<Staged(const fs::path&)>& stage) {
    Staged first = stage(file);
    if (first || !rules::isReadPermissionError(first.error()) || !coordinator) return first;
    std::optional<Staged> second;
    auto result =
        coordinator->coordinateReading(file, [&](const fs::path& granted) { second.emplace(stage(granted)); });
    if (result == FileCoordinator::Result::ran && second) return std::move(*second);
    if (result == FileCoordinator::Result::cancelled) return makeUnexpected(Failure(NativeFileError::userCancelled()));
    return first;
}

// What one item came to: a staged file's descriptor, or the text of its failure.
struct Outcome {
    std::optional<Json> file;
    std::optional<std::string> error;
};

// The main-thread end of a staging operation: records the outcome unless the bridge or the
// batch has gone meanwhile.
std::function<void()> recording(std::weak_ptr<NativeFileDropBridge> bridge,
                                std::weak_ptr<NativeFileDropBridge::Batch> batch, Outcome outcome) {
    return [bridge = std::move(bridge), batch = std::move(batch), outcome = std::move(outcome)] {
        auto live = bridge.lock();
        auto owner = batch.lock();
        if (live && owner) live->recordOutcome(owner, outcome.file, outcome.error, 1);
    };
}

// Queue thread. An image is read only if nothing was written to its pasteboard since the drop:
// the bytes would no longer be the dropped image.
Outcome stageImage(NativePasteFileStore& store, const Logger& logger, const std::string& batch,
                   const Input::Image& image) {
    auto staged = [&]() -> Expected<Descriptor, NativeFileError> {
        const NativeFileError unreadable = NativeFileError::cocoa(NativeFileError::kReadUnknown);
        if (!image.pasteboard || image.pasteboard->changeCount() != image.changeCount)
            return makeUnexpected(unreadable);
        auto data = image.pasteboard->imageData.find(image.type);
        if (data == image.pasteboard->imageData.end()) return makeUnexpected(unreadable);
        return store.stageDroppedImage(data->second, image.extension, batch);
    }();
    if (staged) return {staged->json(), std::nullopt};
    NativeFileDropBridge::logFailure(logger, "image", staged.error());
    return {std::nullopt, rules::kImageFailedText};
}

// Queue thread. A promised file must lie in the batch folder; one elsewhere is refused before
// it is read.
Outcome stagePromisedFile(NativePasteFileStore& store, const Logger& logger, const std::string& batch,
                          const fs::path& folder, const Expected<fs::path, DropPromiseFailure>& delivered) {
    if (!delivered) {
        NativeFileDropBridge::logFailure(logger, "promise", NativeFileError::posix(delivered.error().errorNumber));
        return {std::nullopt, rules::kPromiseFailedText};
    }
    auto staged = store.stageDroppedFile(*delivered, batch, folder);
    if (staged) return {staged->json(), std::nullopt};
    NativeFileDropBridge::logFailure(logger, "file", staged.error());
    return {std::nullopt, rules::stagingFailureMessage(staged.error())};
}

// Main thread: one delivery of a promise onto the staging queue.
void queuePromisedFile(const std::shared_ptr<NativeFileDropBridge>& bridge,
                       const std::weak_ptr<NativeFileDropBridge::Batch>& batch, const std::string& id,
                       const fs::path& folder, const Expected<fs::path, DropPromiseFailure>& delivered) {
    std::weak_ptr<NativeFileDropBridge> weakBridge = bridge;
    bridge->queue().dispatch([weakBridge, batch, id, folder, delivered, &store = bridge->store(),
                              logger = bridge->logger()]() -> std::function<void()> {
        if (weakBridge.expired() || batch.expired()) return nullptr;
        return recording(weakBridge, batch, stagePromisedFile(store, logger, id, folder, delivered));
    });
}

// The sheet's pick stands for the dropped file only when it is one file of the same name.
bool isSameNamedFile(const std::optional<std::vector<fs::path>>& chosen, const fs::path& dropped) {
    if (!chosen || chosen->size() != 1) return false;
    const fs::path& pick = chosen->front();
    std::error_code ec;
    if (pick.empty() || fs::is_directory(pick, ec)) return false;
    return pick.filename() == dropped.filename();
}

}  // namespace

void NativeFileDropBridge::startStaging(const std::shared_ptr<Batch>& batch) {
    auto folder = store_.beginDropBatch(batch->id);
    if (!folder) {
        logFailure(logger_, "destination", folder.error());
        recordOutcome(batch, std::nullopt, std::string(rules::kDestinationFailedText), batch->expected);
        return;
    }
    batch->destination = *folder;
    for (const auto& input : batch->inputs) {
        if (const auto* file = std::get_if<Input::File>(&input.value)) {
            queueFileOperation(batch, file->path, true);
        } else if (const auto* promise = std::get_if<Input::Promise>(&input.value)) {
            receivePromise(batch, promise->promise);
        } else {
            queueImageOperation(batch, std::get<Input::Image>(input.value));
        }
    }
}

void NativeFileDropBridge::queueFileOperation(const std::shared_ptr<Batch>& batch, const fs::path& file,
                                              bool permissionRetryAllowed) {
    std::weak_ptr<NativeFileDropBridge> weakSelf = weak_from_this();
    std::weak_ptr<Batch> weakBatch = batch;
    queue_.dispatch([weakSelf, weakBatch, id = batch->id, &store = store_, logger = logger_, file,
                     permissionRetryAllowed, coordinator = installedFileCoordinator()]() -> std::function<void()> {
        if (weakSelf.expired() || weakBatch.expired()) return nullptr;
        Staged staged = coordinatedRead(file, coordinator.get(), [&](const fs::path& path) {
            return store.stageDroppedFile(path, id, std::nullopt);
        });
        if (!staged) logFailure(logger, "file", staged.error());
        return [weakSelf, weakBatch, file, permissionRetryAllowed, staged = std::move(staged)] {
            auto bridge = weakSelf.lock();
            auto owner = weakBatch.lock();
            if (!bridge || !owner) return;
            if (staged) {
                bridge->recordOutcome(owner, staged->json(), std::nullopt, 1);
                return;
            }
            if (!bridge->isCurrent(owner)) return;
            if (permissionRetryAllowed && rules::isReadPermissionError(staged.error())) {
                // Parked until the page has accepted the batch: the user is asked only for a drop
                // the page wants.
                bridge->pendingPermissions_.push_back(PendingPermission{owner->id, file});
                bridge->presentNextPermissionSheet();
                return;
            }
            bridge->recordOutcome(owner, std::nullopt, rules::stagingFailureMessage(staged.error()), 1);
        };
    });
}

void NativeFileDropBridge::queueImageOperation(const std::shared_ptr<Batch>& batch, const Input::Image& image) {
    std::weak_ptr<NativeFileDropBridge> weakSelf = weak_from_this();
    std::weak_ptr<Batch> weakBatch = batch;
    queue_.dispatch([weakSelf, weakBatch, id = batch->id, &store = store_, logger = logger_,
                     image]() -> std::function<void()> {
        if (weakSelf.expired() || weakBatch.expired()) return nullptr;
        return recording(weakSelf, weakBatch, stageImage(store, logger, id, image));
    });
}

void NativeFileDropBridge::receivePromise(const std::shared_ptr<Batch>& batch,
                                          const std::shared_ptr<DropFilePromise>& promise) {
    if (!promise || !batch->destination) return;
    std::weak_ptr<NativeFileDropBridge> weakSelf = weak_from_this();
    std::weak_ptr<Batch> weakBatch = batch;
    const fs::path folder = *batch->destination;
    // The reader may run on any thread, and at any time until the batch ends; the queue is fed
    // from the main thread, so every delivery goes there first.
    promise->receive(folder, [loop = MainLoop::main().ref(), weakSelf, weakBatch, id = batch->id,
                              folder](Expected<fs::path, DropPromiseFailure> delivered) {
        loop.post([weakSelf, weakBatch, id, folder, delivered = std::move(delivered)] {
            auto bridge = weakSelf.lock();
            if (bridge && !weakBatch.expired()) queuePromisedFile(bridge, weakBatch, id, folder, delivered);
        });
    });
}

void NativeFileDropBridge::presentNextPermissionSheet() {
    if (permissionSheet_ || pendingPermissions_.empty()) return;
    auto view = platformView();
    if (!view || !view->hasWindow()) return;
    // Files of batches the page has not accepted yet wait, in their order, behind the others.
    auto next = std::find_if(pendingPermissions_.begin(), pendingPermissions_.end(), [&](const PendingPermission& e) {
        auto waiting = batches_.find(e.id);
        return waiting != batches_.end() && waiting->second->accepted;
    });
    if (next == pendingPermissions_.end()) return;
    PendingPermission entry = std::move(*next);
    pendingPermissions_.erase(next);
    std::shared_ptr<Batch> batch = batches_.at(entry.id);
    if (!isCurrent(batch)) return;
    auto panels = Platform::isInstalled() ? Platform::current().panels : nullptr;
    if (!panels) return;

    OpenPanelSpec spec;
    spec.canChooseFiles = true;
    spec.canChooseDirectories = false;
    spec.allowsMultipleSelection = false;
    spec.title = rules::kPermissionTitle;
    spec.prompt = rules::kPermissionPrompt;
    spec.message = rules::permissionMessage(entry.file.filename().string());
    spec.directory = entry.file.parent_path();
    spec.asSheet = true;

    // The sheet is on record before it opens, so nothing opens a second one meanwhile; a panel
    // that completes inside runOpenPanel clears the record itself.
    permissionSheet_ = PermissionSheet{entry.id, nullptr};
    auto shown = std::make_shared<std::weak_ptr<PanelHandle>>();
    std::weak_ptr<NativeFileDropBridge> weakSelf = weak_from_this();
    std::weak_ptr<Batch> weakBatch = batch;
    auto panel = panels->runOpenPanel(
        spec, view.get(), [weakSelf, shown, weakBatch, entry](std::optional<std::vector<fs::path>> chosen) {
            if (auto bridge = weakSelf.lock()) bridge->permissionSheetFinished(shown->lock(), weakBatch, entry, chosen);
        });
    if (permissionSheet_ && !permissionSheet_->panel) {
        permissionSheet_->panel = panel;
        *shown = panel;
    }
}

void NativeFileDropBridge::permissionSheetFinished(const std::shared_ptr<PanelHandle>& panel,
                                                   const std::weak_ptr<Batch>& weakBatch,
                                                   const PendingPermission& entry,
                                                   const std::optional<std::vector<fs::path>>& chosen) {
    if (permissionSheet_ && permissionSheet_->panel == panel) permissionSheet_.reset();
    if (auto owner = weakBatch.lock(); owner && isCurrent(owner)) {
        if (!chosen) {
            recordOutcome(owner, std::nullopt, std::string(rules::kPickCancelledText), 1);
        } else if (isSameNamedFile(chosen, entry.file)) {
            // The user's own pick: if it fails again, it fails with a text, not another sheet.
            queueFileOperation(owner, chosen->front(), false);
        } else {
            recordOutcome(owner, std::nullopt, std::string(rules::kWrongPickText), 1);
        }
    }
    std::weak_ptr<NativeFileDropBridge> weakSelf = weak_from_this();
    MainLoop::main().post([weakSelf] {
        if (auto bridge = weakSelf.lock()) bridge->presentNextPermissionSheet();
    });
}

}  // namespace quillstar
