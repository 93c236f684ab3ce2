/*
 * Checks the validated read diagnostic, the execution trace that may carry one, and the parser for
 * grant expiry times. The diagnostic tests build values through make and read them back through
 * the accessors, the dictionary and decode, so that both ways in agree on what is kept. The trace
 * tests nest such a diagnostic and take the whole through JSON and back. The expiry table stands
 * alone and compares seconds since the Unix epoch. The tests hand no state to one another, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "Quillstar/Computer/ComputerControlError.h"
#include "Quillstar/Computer/ComputerExecutionTrace.h"
#include "Quillstar/Computer/ComputerReadDiagnostic.h"

using namespace quillstar;

TEST(ComputerReadDiagnostic, ValidatingConstructorTable) {
    struct Case {
        std::string stage;
        std::optional<std::int32_t> status;
        std::optional<std::string> role;
        // When this is false, make must return nothing, and the two kept fields below are not
        // looked at.
        bool exists;
        std::optional<std::int32_t> keptStatus;
        std::optional<std::string> keptRole;
    };
    // An unknown stage refuses the whole diagnostic, while a status or role that does not fit is
    // dropped and the rest stays. So "title" with -25199 still exists but has no status, and
    // "Children" fails because stage names are case-sensitive. For "screenshot_capture" the range
    // includes its ends: 1000000 is kept and 1000001 is dropped.
    const std::vector<Case> cases{
        {"children", -25204, "AXGroup", true, -25204, "AXGroup"},
        {"title", -25199, std::nullopt, true, std::nullopt, std::nullopt},
        {"title", -25215, std::nullopt, true, std::nullopt, std::nullopt},
        {"title", -25214, std::nullopt, true, -25214, std::nullopt},
        {"title", -25200, std::nullopt, true, -25200, std::nullopt},
        {"screenshot_capture", 1000000, std::nullopt, true, 1000000, std::nullopt},
        {"screenshot_capture", -1000000, std::nullopt, true, -1000000, std::nullopt},
        {"screenshot_capture", 1000001, std::nullopt, true, std::nullopt, std::nullopt},
        {"screenshot_encode", -3801, std::nullopt, true, -3801, std::nullopt},
        {"window_list", 12, std::nullopt, true, std::nullopt, std::nullopt},
        {"window_list", 0, std::nullopt, true, 0, std::nullopt},
        {"cua_dispatch", std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
        {"role", std::nullopt, "AXLink", true, std::nullopt, std::nullopt},
        {"role", std::nullopt, "axbutton", true, std::nullopt, std::nullopt},
        {"role", std::nullopt, "AXSecureTextField", true, std::nullopt, "AXSecureTextField"},
        {"Children", 0, std::nullopt, false, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
        {"screenshot_other", 5, std::nullopt, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A dash stands for an absent value, so the second row is reported as "title -25199 -".
        SCOPED_TRACE(c.stage + " " + (c.status ? std::to_string(*c.status) : "-") + " " + c.role.value_or("-"));
        auto d = ComputerReadDiagnostic::make(c.stage, c.status, c.role);
        ASSERT_EQ(d.has_value(), c.exists);
        // Rows that expect no diagnostic end here, because the accessors below need a value.
        if (!d) continue;
        EXPECT_EQ(d->stage(), c.stage);
        EXPECT_EQ(d->status(), c.keptStatus);
        EXPECT_EQ(d->role(), c.keptRole);
    }
}

TEST(ComputerReadDiagnostic, StageLabelsAndRolesAreExactlyTheTables) {
    // The 19 read stages in table order with the labels of the failed-stage suffix.
    const std::vector<std::pair<std::string, std::string>> stages{
        {"role", "控件角色"},
        {"subrole", "安全角色"},
        {"title", "控件标题"},
        {"description", "控件说明"},
        {"children", "子控件列表"},
        {"children_count", "子控件数量"},
        {"children_page", "子控件分片"},
        {"children_relations", "替代子控件完整性"},
        {"window_list", "应用窗口列表"},
        {"cua_startup", "驱动会话准备"},
        {"cua_capture", "驱动目标读取"},
        {"cua_dispatch", "驱动动作调用"},
        {"cua_readback", "驱动结果回读"},
        {"geometry", "控件几何状态"},
        {"budget", "窗口读取预算"},
        {"screenshot_window_list", "截图窗口枚举"},
        {"screenshot_windowserver_capture", "同一窗口兼容截图"},
        {"screenshot_capture", "窗口截图调用"},
        {"screenshot_encode", "截图图像编码"},
    };
    // Comparing vectors of pairs checks the order as well as the texts, so a stage that is added,
    // moved or relabelled must be changed here too.
    EXPECT_EQ(ComputerReadDiagnostic::stageLabels(), stages);
    for (const auto& [stage, label] : stages) {
        SCOPED_TRACE(stage);
        ASSERT_TRUE(ComputerReadDiagnostic::make(stage, std::nullopt, std::nullopt));
        // The label as the box reads it, in the message of a diagnosed failure.
        auto n = ComputerControlError::normalized(
            ComputerControlError(std::nullopt, "ACCESSIBILITY_READ_FAILED", ComputerControlError::Diagnostic{stage, -25204}),
            false);
        // The status is the same for each stage, so only the label varies. For "title" the suffix
        // reads "（失败阶段：控件标题；系统状态码：-25204）".
        EXPECT_EQ(n.message, "目标窗口的辅助功能控件读取失败；这不代表应用未打开或系统权限失效，请仅重新观察一次"
                             "（失败阶段：" + label + "；系统状态码：-25204）");
    }

    // The 28 accepted roles; each is kept as given.
    const std::vector<std::string> roles{
        "AXApplication", "AXWindow", "AXSheet", "AXGroup", "AXSplitGroup", "AXScrollArea", "AXLayoutArea",
        "AXUnknown", "AXButton", "AXStaticText", "AXTextField", "AXTextArea", "AXComboBox", "AXSearchField",
        "AXSecureTextField", "AXToolbar", "AXTable", "AXRow", "AXCell", "AXList", "AXWebArea", "AXCheckBox",
        "AXRadioButton", "AXTabGroup", "AXMenu", "AXMenuItem", "AXPopUpButton", "AXImage"};
    // The roles are compared as a set, so their order here is free, unlike that of the stages
    // above.
    EXPECT_EQ(ComputerReadDiagnostic::knownRoles(), std::unordered_set<std::string>(roles.begin(), roles.end()));
    for (const auto& role : roles) EXPECT_EQ(ComputerReadDiagnostic::make("role", std::nullopt, role)->role(), role);
}

TEST(ComputerReadDiagnostic, DictionaryOmitsWhatIsAbsent) {
    // An absent status or role leaves no key behind, not even one with a null value.
    EXPECT_EQ(ComputerReadDiagnostic::make("budget", std::nullopt, std::nullopt)->dictionary(),
              Json({{"stage", "budget"}}));
    EXPECT_EQ(ComputerReadDiagnostic::make("children", -25204, "AXGroup")->dictionary(),
              Json({{"stage", "children"}, {"status", -25204}, {"role", "AXGroup"}}));
}

TEST(ComputerReadDiagnostic, DecodingValidatesLikeTheConstructor) {
    // The status 0 has the right type, so the error must come from the stage, and it names that
    // key.
    auto unknown = ComputerReadDiagnostic::decode(Json{{"stage", "elsewhere"}, {"status", 0}});
    ASSERT_FALSE(unknown.hasValue());
    EXPECT_EQ(unknown.error().description(), "未知读取阶段");
    EXPECT_EQ(unknown.error().key(), "stage");
    EXPECT_EQ(unknown.error().kind(), ComputerDecodingError::Kind::DataCorrupted);

    // Values of the right type that do not fit the stage are dropped without an error, just as
    // make drops them. Here 77 and "AXLink" both go and only the stage remains.
    auto dropped = ComputerReadDiagnostic::decode(Json{{"stage", "role"}, {"status", 77}, {"role", "AXLink"}});
    ASSERT_TRUE(dropped.hasValue());
    EXPECT_EQ(*dropped, *ComputerReadDiagnostic::make("role", std::nullopt, std::nullopt));

    // A null status counts as absent, and a key the decoder does not know is ignored.
    auto extra = ComputerReadDiagnostic::decode(Json{{"stage", "geometry"}, {"status", nullptr}, {"more", 1}});
    ASSERT_TRUE(extra.hasValue());
    EXPECT_FALSE(extra->status());

    // Wrong types are errors, in contrast to the dropped values above. 4294967296 is 2^32, which
    // no 32-bit status can hold, so it is refused rather than cut down. The first entry lacks the
    // stage, and the last is no object at all.
    for (const Json& bad : {Json{{"status", 0}}, Json{{"stage", 3}}, Json{{"stage", "role"}, {"status", "0"}},
                            Json{{"stage", "role"}, {"status", 1.5}}, Json{{"stage", "role"}, {"status", 4294967296}},
                            Json{{"stage", "role"}, {"role", 1}}, Json::array()}) {
        EXPECT_FALSE(ComputerReadDiagnostic::decode(bad).hasValue()) << bad;
    }
}

TEST(ComputerExecutionTrace, CodedRoundTripWithAndWithoutDiagnostic) {
    ComputerExecutionTrace full{"dispatch", "TARGET_STATE_CHANGED", true, 1234, 75000,
                                ComputerReadDiagnostic::make("geometry", 0, "AXButton")};
    // Going through dumped text checks the form that is really written, not only the JSON value in
    // memory.
    Json coded = Json::parse(full.dictionary().dump());
    EXPECT_EQ(coded, Json({{"phase", "dispatch"},
                           {"causeCode", "TARGET_STATE_CHANGED"},
                           {"actionDispatched", true},
                           {"elapsedMs", 1234},
                           {"budgetMs", 75000},
                           {"readDiagnostic", {{"stage", "geometry"}, {"status", 0}, {"role", "AXButton"}}}}));
    auto back = ComputerExecutionTrace::decode(coded);
    ASSERT_TRUE(back.hasValue());
    EXPECT_EQ(*back, full);

    ComputerExecutionTrace bare{"observe", "NONE", false, 0, 75000, std::nullopt};
    Json bareCoded = bare.dictionary();
    // The key has to be missing altogether; a null value would fail this check.
    EXPECT_FALSE(bareCoded.contains("readDiagnostic"));
    auto bareBack = ComputerExecutionTrace::decode(bareCoded);
    ASSERT_TRUE(bareBack.hasValue());
    EXPECT_EQ(*bareBack, bare);
}

TEST(ComputerExecutionTrace, DecodingFailures) {
    // A trace that decodes. Each case below changes its own copy, so only that change can cause
    // the result.
    const Json good = ComputerExecutionTrace{"preflight", "NONE", false, 5, 30000, std::nullopt}.dictionary();
    // Any phase or cause is accepted; only shapes are checked.
    Json odd = good;
    odd["phase"] = "somewhere";
    odd["causeCode"] = "WHATEVER";
    EXPECT_TRUE(ComputerExecutionTrace::decode(odd).hasValue());

    for (const char* key : {"phase", "causeCode", "actionDispatched", "elapsedMs", "budgetMs"}) {
        Json missing = good;
        missing.erase(key);
        auto r = ComputerExecutionTrace::decode(missing);
        ASSERT_FALSE(r.hasValue()) << key;
        // The error names the missing field, so a caller can tell which of the keys was absent.
        EXPECT_EQ(r.error().key(), key);
    }
    Json wrongFlag = good;
    // A number is not taken for a Boolean, even when it is 1.
    wrongFlag["actionDispatched"] = 1;
    EXPECT_FALSE(ComputerExecutionTrace::decode(wrongFlag).hasValue());
    Json fractional = good;
    fractional["elapsedMs"] = 1.5;
    EXPECT_FALSE(ComputerExecutionTrace::decode(fractional).hasValue());

    Json nested = good;
    // The error of the nested diagnostic comes out with its own text, the same as when the
    // diagnostic is decoded alone.
    nested["readDiagnostic"] = {{"stage", "nowhere"}};
    auto r = ComputerExecutionTrace::decode(nested);
    ASSERT_FALSE(r.hasValue());
    EXPECT_EQ(r.error().description(), "未知读取阶段");
}

TEST(ParseGrantExpiry, Table) {
    // 2027-01-15T08:00:00Z
    const double instant = 1800000000;
    struct Case {
        const char* name;
        std::optional<Json> value;
        // Empty when the parser must refuse the value.
        std::optional<double> seconds;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers above 1e10 are read as milliseconds: 10000000001 becomes 10000000.001, while 1e10
    // itself stays in seconds. Texts need a full date, a "T", a time and a zone, and the offset is
    // taken off, so 16:00 at +08:00 is 08:00 UTC. Impossible dates such as February 30 are
    // refused, not rolled over.
    const std::vector<Case> cases{
        {"seconds", Json(1800000000), instant},
        {"milliseconds", Json(1800000000000LL), instant},
        {"fractional milliseconds", Json(1800000000123.0), instant + 0.123},
        {"fractional seconds", Json(1800000000.5), instant + 0.5},
        {"exactly 1e10 is seconds", Json(10000000000LL), 10000000000.0},
        {"just above 1e10 is milliseconds", Json(10000000001LL), 10000000.001},
        {"iso with milliseconds", Json("2027-01-15T08:00:00.250Z"), instant + 0.25},
        {"iso without fraction", Json("2027-01-15T08:00:00Z"), instant},
        {"iso with offset", Json("2027-01-15T16:00:00+08:00"), instant},
        {"iso with negative offset and fraction", Json("2027-01-15T03:00:00.5-05:00"), instant + 0.5},
        {"leap day", Json("2028-02-29T00:00:00Z"), 1835395200.0},
        {"date only", Json("2027-01-15"), std::nullopt},
        {"no zone", Json("2027-01-15T08:00:00"), std::nullopt},
        {"empty fraction", Json("2027-01-15T08:00:00.Z"), std::nullopt},
        {"not a date", Json("2027-02-30T08:00:00Z"), std::nullopt},
        {"hour 24", Json("2027-01-15T24:00:00Z"), std::nullopt},
        {"trailing garbage", Json("2027-01-15T08:00:00Zjunk"), std::nullopt},
        {"space separator", Json("2027-01-15 08:00:00Z"), std::nullopt},
        {"words", Json("tomorrow"), std::nullopt},
        {"infinite", Json(inf), std::nullopt},
        {"Boolean", Json(true), std::nullopt},
        {"object", Json::object(), std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer stands for a field that was not there.
        auto parsed = parseGrantExpiry(c.value ? &*c.value : nullptr);
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value());
        if (parsed) {
            // Near 1.8e9 neighbouring doubles lie about 2.4e-7 apart, so the tolerance allows for
            // rounding and still tells milliseconds apart.
            EXPECT_NEAR(*parsed, *c.seconds, 1e-6);
        }
    }
}
