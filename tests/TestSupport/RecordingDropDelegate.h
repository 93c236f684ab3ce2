#pragma once
// A web view's drop delegate that records each call by name, the drags that entered and the
// pasteboard of the last drop, and answers as told. Header only, so that the simulated and the
// GTK view's tests share it without linking anything more.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/DropTarget.h"

namespace quillstar::test {

class RecordingDropDelegate final : public WebViewDropDelegate {
public:
    using Calls = std::vector<std::string>;

    std::vector<std::string> supportedTypes{DropPasteboard::kFileListType};
    // Unset: copy when the drag's source allows it, none otherwise, as the drop view answers.
    std::optional<DragOperation> enteredAnswer;
    std::optional<DragOperation> updatedAnswer;
    bool prepareAnswer = true;
    bool performAnswer = true;
    // A run of updates recorded once: a real pointer sends one for every step it moves.
    bool foldUpdates = false;

    Calls calls;
    std::vector<DragInfo> entered;
    std::shared_ptr<const DropPasteboard> performed;

    bool supportsDrag(const std::vector<std::string>& types) const override {
        for (const auto& t : types)
            for (const auto& s : supportedTypes)
                if (t == s) return true;
        return false;
    }
    DragOperation dragEntered(const DragInfo& drag) override {
        calls.push_back("entered");
        entered.push_back(drag);
        return answer(enteredAnswer, drag);
    }
    DragOperation dragUpdated(const DragInfo& drag) override {
        if (!foldUpdates || calls.empty() || calls.back() != "updated") calls.push_back("updated");
        return answer(updatedAnswer, drag);
    }
    void dragExited(const DragInfo&) override { calls.push_back("exited"); }
    bool prepareForDrop(const DragInfo&) override {
        calls.push_back("prepare");
        return prepareAnswer;
    }
    bool performDrop(const DragInfo&, std::shared_ptr<const DropPasteboard> pasteboard) override {
        calls.push_back("perform");
        performed = std::move(pasteboard);
        return performAnswer;
    }
    void dragEnded(const DragInfo&) override { calls.push_back("ended"); }

    bool ended() const { return !calls.empty() && calls.back() == "ended"; }

private:
    static DragOperation answer(const std::optional<DragOperation>& told, const DragInfo& drag) {
        if (told) return *told;
        return drag.actions.copy ? DragOperation::copy : DragOperation::none;
    }
};

}  // namespace quillstar::test
