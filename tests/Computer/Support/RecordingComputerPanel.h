/*
 * Stands in for the control panel and the permission wizard by writing each request into a journal
 * shared with the test. The panel also moves a small preview state: beginPreview binds a context,
 * showStepResult attaches a snapshot to it, and finishing, pausing or clearing stops further
 * results but keeps the context. Only close and resetPreview drop the binding altogether. Panel
 * methods that find the wrong context return early, and most of those leave no trace in the
 * journal.
 */
#pragma once
// A control panel that records what the bridge asks of it and keeps the preview binding the
// real panel keeps, so the bridge's tests can read both. The bridge owns and destroys its
// panels; what a panel recorded lives on in its journal, which the test keeps.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quillstar/Computer/ComputerPanel.h"

namespace quillstar::test {

struct PanelJournal {
    std::vector<std::string> calls;  // "close", "setLabel:<text>", "resetPreview:<label>", ...
    std::vector<std::string> labels;  // every status text, in order (labels of the preview calls too)
    std::vector<ComputerPanelRecord> steps;
    std::optional<ComputerPanelRecord> approval;
    bool humanRequired = false;
    int approvalUpdates = 0;
    std::vector<Json> executedTargets;
    // Grows with resetDesktopPointer, but also with resetPreview and with a clearPreview that
    // takes effect.
    int pointerResets = 0;
    std::vector<ComputerPoint> keepClearPoints;
    ComputerPreviewState state;
    bool closed = false;
    // Kept here so a test can act as the user and call back into the bridge.
    ComputerPanelCallbacks callbacks;

    // Compares whole entries: after setLabel("Ready"), "setLabel:Ready" is found and "setLabel" is
    // not.
    bool called(const std::string& call) const {
        for (const auto& c : calls)
            if (c == call) return true;
        return false;
    }
};

class RecordingComputerPanel final : public ComputerPanel {
public:
    RecordingComputerPanel(std::shared_ptr<PanelJournal> journal, ComputerPanelCallbacks callbacks)
        : journal_(std::move(journal)) {
        journal_->callbacks = std::move(callbacks);
    }

    void close() override {
        record("close");
        journal_->state = {};
        journal_->closed = true;
    }
    void setLabel(const std::string& text) override { label("setLabel", text); }
    void updateApproval(const std::vector<ComputerPanelRecord>& steps, const std::optional<ComputerPanelRecord>& approval,
                        bool humanRequired) override {
        record("updateApproval");
        journal_->steps = steps;
        journal_->approval = approval;
        journal_->humanRequired = humanRequired;
        ++journal_->approvalUpdates;
    }
    void showExecutedTarget(const Json& marker) override {
        record("showExecutedTarget");
        journal_->executedTargets.push_back(marker);
    }
    void resetDesktopPointer() override {
        record("resetDesktopPointer");
        ++journal_->pointerResets;
    }
    void beginPreview(const ComputerPreviewContext& context, const std::string& text, const std::optional<Json>&,
                      const std::optional<Json>&) override {
        label("beginPreview", text);
        // A new binding starts without a snapshot and accepts results, whatever the previous
        // preview had reached.
        journal_->state = {context, std::nullopt, true};
    }
    bool showStepResult(const Json& observation, const ComputerPreviewContext& context) override {
        // Recorded before the checks, so the journal shows refused results too; the return value
        // tells them apart.
        record("showStepResult");
        if (!journal_->state.accepts(context)) return false;
        // "snapshotId" wins over "snapshot" whenever it is present, even if unusable:
        // {"snapshotId":"","snapshot":"s1"} is refused. A refusal leaves the earlier snapshot in
        // place.
        auto snapshot = observation.find("snapshotId");
        if (snapshot == observation.end()) snapshot = observation.find("snapshot");
        if (snapshot == observation.end() || !snapshot->is_string() || snapshot->get<std::string>().empty())
            return false;
        journal_->state.snapshotId = snapshot->get<std::string>();
        return true;
    }
    void finishPreview(const ComputerPreviewContext& context, const std::string& text) override {
        // A finish for a context no longer accepted changes nothing and is not recorded.
        if (!journal_->state.accepts(context)) return;
        label("finishPreview", text);
        journal_->state.snapshotId.reset();
        journal_->state.acceptingResults = false;
    }
    void pausePreview(const std::string& taskId, const std::string& sessionId, const std::string& text) override {
        const auto& c = journal_->state.context;
        if (!c || c->taskId != taskId || c->sessionId != sessionId) return;
        label("pausePreview", text);
        // Pausing a preview that has already finished still records the text, but there is nothing
        // left to stop.
        if (journal_->state.acceptingResults) {
            journal_->state.snapshotId.reset();
            journal_->state.acceptingResults = false;
        }
    }
    void clearPreview(const std::string& taskId, const std::string& sessionId, const std::string& text) override {
        const auto& c = journal_->state.context;
        if (!c) return;
        // The task id decides if given, then the session id, and with both empty any bound preview
        // is covered. For a preview of task t1 in session s1, ("t1", "s2") clears it and ("",
        // "s2") does not.
        bool covered = !taskId.empty() ? c->taskId == taskId : (!sessionId.empty() ? c->sessionId == sessionId : true);
        if (!covered) return;
        label("clearPreview", text);
        journal_->state.snapshotId.reset();
        journal_->state.acceptingResults = false;
        ++journal_->pointerResets;
    }
    void resetPreview(const std::string& text) override {
        // Unlike clearPreview, this needs no bound context and records its text every time.
        label("resetPreview", text);
        journal_->state = {};
        ++journal_->pointerResets;
    }
    ComputerPreviewState previewState() const override { return journal_->state; }
    void keepClear(ComputerPoint point) override {
        record("keepClear");
        journal_->keepClearPoints.push_back(point);
    }

private:
    void record(std::string call) { journal_->calls.push_back(std::move(call)); }
    void label(const std::string& call, const std::string& text) {
        // One call leaves two traces: "setLabel:Ready" in calls and "Ready" in labels.
        record(call + ":" + text);
        journal_->labels.push_back(text);
    }

    std::shared_ptr<PanelJournal> journal_;
};

// A permission wizard that counts what it is asked and keeps the bridge's callbacks.
struct WizardJournal {
    ComputerPermissionWizardCallbacks callbacks;
    int refreshes = 0;
    int presents = 0;
};

class RecordingPermissionWizard final : public ComputerPermissionWizard {
public:
    RecordingPermissionWizard(std::shared_ptr<WizardJournal> journal, ComputerPermissionWizardCallbacks callbacks)
        : journal_(std::move(journal)) {
        journal_->callbacks = std::move(callbacks);
    }
    void refresh() override { ++journal_->refreshes; }
    void present() override { ++journal_->presents; }

private:
    std::shared_ptr<WizardJournal> journal_;
};

}  // namespace quillstar::test
