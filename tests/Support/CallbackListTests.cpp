#include "Support/CallbackList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Support/Signal.h"

using namespace quillstar;

// The one re-entrancy rule, case by case: what a callback does to the list during a pass
// and who is called in that pass and the next.
TEST(CallbackList, ReentrancyRule) {
    struct Case {
        const char* name;
        bool once;
        // What the first callback does to the list; `ids` are those of "a", "b", "c".
        std::function<void(CallbackList<>&, std::vector<CallbackList<>::Id>&, std::string&)> act;
        const char* firstPass;
        const char* secondPass;
    };
    const std::vector<Case> cases = {
        {"nothing", false, [](auto&, auto&, auto&) {}, "abc", "abc"},
        {"removes a later one", false, [](auto& l, auto& ids, auto&) { l.remove(ids[2]); }, "ab", "ab"},
        {"removes itself", false, [](auto& l, auto& ids, auto&) { l.remove(ids[0]); }, "abc", "bc"},
        {"adds one", false, [](auto& l, auto&, auto& out) { l.add([&out] { out += "d"; }); }, "abc", "abcd"},
        {"clears", false, [](auto& l, auto&, auto&) { l.clear(); }, "a", ""},
        {"once: nothing", true, [](auto&, auto&, auto&) {}, "abc", ""},
        {"once: removes a later one", true, [](auto& l, auto& ids, auto&) { l.remove(ids[1]); }, "ac", ""},
        {"once: adds one", true, [](auto& l, auto&, auto& out) { l.add([&out] { out += "d"; }); }, "abc", "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackList<> list;
        std::vector<CallbackList<>::Id> ids;
        std::string out;
        bool acted = false;
        ids.push_back(list.add([&] {
            out += "a";
            if (!std::exchange(acted, true)) c.act(list, ids, out);
        }));
        ids.push_back(list.add([&] { out += "b"; }));
        ids.push_back(list.add([&] { out += "c"; }));
        auto pass = [&] {
            out.clear();
            if (c.once) list.notifyOnce();
            else list.notify();
            return out;
        };
        EXPECT_EQ(pass(), c.firstPass);
        EXPECT_EQ(pass(), c.secondPass);
    }
}

TEST(CallbackList, ACallbackMayDestroyTheList) {
    auto list = std::make_unique<CallbackList<int>>();
    std::vector<int> seen;
    list->add([&](int v) {
        seen.push_back(v);
        list.reset();
    });
    list->add([&](int v) { seen.push_back(v + 100); });
    list->notify(1);
    EXPECT_EQ(seen, std::vector<int>{1});
}

TEST(CallbackList, ConnectionsOutliveTheListAndDisconnectOnce) {
    std::string out;
    Connection kept;
    {
        CallbackList<const std::string&> list;
        kept = list.subscribe([&](const std::string& s) { out += s; });
        {
            Connection dropped = list.subscribe([&](const std::string&) { out += "!"; });
        }
        list.notify("x");
        kept.disconnect();
        list.notify("y");
        EXPECT_TRUE(list.empty());
        kept = list.subscribe([&](const std::string& s) { out += s; });
    }
    kept.disconnect();  // the list is gone: nothing to do, nothing touched
    EXPECT_EQ(out, "x");
}

namespace {
struct Owner {
    Signal<int> changed;
};
}  // namespace

// Run under AddressSanitizer: emit must not read the signal once a slot destroyed its owner.
TEST(Signal, ASlotMayDestroyTheSignalsOwner) {
    auto owner = std::make_unique<Owner>();
    int calls = 0;
    Connection first = owner->changed.connect([&](int) {
        ++calls;
        owner.reset();
    });
    Connection second = owner->changed.connect([&](int) { ++calls; });
    owner->changed.emit(1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(owner, nullptr);
}
