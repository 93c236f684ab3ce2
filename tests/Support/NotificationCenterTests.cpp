#include "Support/NotificationCenter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace quillstar;

namespace {

struct Heard {
    std::string observer;
    std::string name;
    const void* object;
    bool operator==(const Heard&) const = default;
};

}  // namespace

// Who hears which post: the name must match, and an observer bound to a sender hears that
// sender only, while one without a sender hears every post of the name, objectless ones too.
TEST(NotificationCenter, NameAndSenderDecideWhoHears) {
    NotificationCenter center;
    int x = 0, y = 0;
    std::vector<Heard> heard;
    auto record = [&](std::string who) {
        return [&heard, who](const Notification& n) { heard.push_back({who, n.name, n.object}); };
    };
    Connection any = center.addObserver("A", nullptr, record("any"));
    Connection fromX = center.addObserver("A", &x, record("fromX"));
    Connection otherName = center.addObserver("B", nullptr, record("B"));

    center.post("A", &x);
    center.post("A", &y);
    center.post("A");
    center.post("B", &x);
    center.post("C", &x);

    std::vector<Heard> expected{
        {"any", "A", &x}, {"fromX", "A", &x}, {"any", "A", &y}, {"any", "A", nullptr}, {"B", "B", &x},
    };
    EXPECT_EQ(heard, expected);

    // The observation ends with its connection, whenever that goes.
    heard.clear();
    fromX.disconnect();
    { Connection gone = std::move(any); }
    center.post("A", &x);
    center.post("B");
    EXPECT_EQ(heard, (std::vector<Heard>{{"B", "B", nullptr}}));
}

// Observers change the centre while a post runs: one removed before its turn is not called,
// one added waits for the next post, a post inside a post reaches everyone at once, and an
// observer that destroys the centre ends the pass. Connections that outlive the centre are
// harmless.
TEST(NotificationCenter, ObserversMayChangeTheCentreDuringAPost) {
    auto center = std::make_unique<NotificationCenter>();
    std::string out;
    Connection a, b, c, added;
    bool acted = false;
    a = center->addObserver("N", nullptr, [&](const Notification&) {
        out += "a";
        if (std::exchange(acted, true)) return;
        b.disconnect();
        added = center->addObserver("N", nullptr, [&](const Notification&) { out += "d"; });
        center->post("inner");
    });
    b = center->addObserver("N", nullptr, [&](const Notification&) { out += "b"; });
    c = center->addObserver("N", nullptr, [&](const Notification&) { out += "c"; });
    Connection inner = center->addObserver("inner", nullptr, [&](const Notification&) { out += "i"; });

    center->post("N");
    EXPECT_EQ(out, "aic");
    out.clear();
    center->post("N");
    EXPECT_EQ(out, "acd");

    // The first observer now destroys the centre: nobody after it is called.
    out.clear();
    Connection destroyer = center->addObserver("Z", nullptr, [&](const Notification&) {
        out += "z";
        center.reset();
    });
    Connection after = center->addObserver("Z", nullptr, [&](const Notification&) { out += "late"; });
    center->post("Z");
    EXPECT_EQ(out, "z");
    EXPECT_EQ(center, nullptr);
    // a, c, added, inner, destroyer and after all disconnect here, after the centre is gone.
}

TEST(NotificationCenter, DefaultCentreIsOneForTheProcess) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    int sender = 0;
    const void* seen = nullptr;
    Connection c = NotificationCenter::defaultCenter().addObserver("FernhillTestDefault", nullptr,
                                                                   [&](const Notification& n) { seen = n.object; });
    NotificationCenter::defaultCenter().post("FernhillTestDefault", &sender);
    EXPECT_EQ(seen, &sender);
}
