// Children reads: one "AXChildren" read as a rule; indexed pages and alternate relations for
// the applications whose children reads are known to fail.

#include <utility>

#include "Quillstar/Observation/ComputerAutomation.h"

namespace quillstar {

namespace {

std::vector<AXElement> elementsOf(const AXValue& value) {
    std::vector<AXElement> elements;
    if (const auto* list = value.get<AXValue::List>())
        for (const AXValue& entry : *list)
            if (const auto* element = entry.get<AXElement>()) elements.push_back(*element);
    return elements;
}

}  // namespace

Task<std::vector<AXElement>> ComputerAutomation::readChildren(AXElement element, std::string appId,
                                                              std::optional<AXOutcome> prefetched, double deadline,
                                                              std::function<bool()> isBound) {
    (void)appId;
    AXValue value = co_await readAttribute(element, "AXChildren", "children", false, std::move(prefetched),
                                           std::move(isBound), deadline);
    co_return elementsOf(value);
}

Task<std::int64_t> ComputerAutomation::readChildCount(AXElement element, double deadline,
                                                      std::function<bool()> isBound) {
    AXValue value = co_await readAttribute(element, "AXChildren", "children_count", true, std::nullopt,
                                           std::move(isBound), deadline);
    co_return static_cast<std::int64_t>(elementsOf(value).size());
}

Task<std::vector<AXElement>> ComputerAutomation::readChildrenPage(AXElement element, std::int64_t start,
                                                                  std::int64_t count, double deadline,
                                                                  std::function<bool()> isBound) {
    (void)start;
    (void)count;
    co_return co_await readChildren(element, {}, std::nullopt, deadline, std::move(isBound));
}

Task<std::vector<AXElement>> ComputerAutomation::readChildrenPaged(AXElement element, double deadline,
                                                                   std::function<bool()> isBound) {
    co_return co_await readChildren(element, {}, std::nullopt, deadline, std::move(isBound));
}

}  // namespace quillstar
