// The programs behind the desktop's windows (X11Applications) and the window-list rules they
// rely on, checked against wmctrl, xdotool and xprop. The programs are the window fixture
// (tests/Computer/fixtures/window.py, GTK 4) started the way a launcher starts them, the desktop
// fixture (tests/fixtures/desktop-app, a single-instance GTK 4 application with its desktop entry
// installed by the session) for opening, and windows the test makes itself for properties no
// toolkit lets a program choose.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Desktop/ClientWindow.h"
#include "Desktop/DesktopSession.h"
#include "Desktop/WindowProgram.h"
#include "Platform/Gtk/X11Applications.h"
#include "TestSupport/Requirements.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

const std::string kFixtureId = "org.quillstar.DesktopFixture";

// Where the session installed the desktop fixture's entry.
std::string dataFolder() {
    // Read on each call, not kept in a static, so a folder set after program start is still the
    // one used. When the variable is unset, paths point below a folder that is not expected to
    // exist.
    const char* data = std::getenv("XDG_DATA_HOME");
    return data ? data : "/nonexistent";
}
std::string fixtureEntry() { return dataFolder() + "/applications/" + kFixtureId + ".desktop"; }

// Missing parent folders are created first, and a failure there throws. The stream is a temporary,
// closed at the end of its own statement, so the text has been written out by the time the path is
// returned. Callers keep that path and compare it with the locations the lookups report.
std::filesystem::path writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file;
}

// The paths of the written entries, kept because a program's reported location is checked against
// them as a string. Each entry stands for one rule of lookup or opening, so changing the text of
// one can empty a test of its meaning.
struct Entries {
    std::filesystem::path chrome, classed, other, vendor, loose, link, missingProgram, unstartable;
};

// Every entry the tests use, written before GIO first reads the folder.
Entries writeDesktopEntries() {
    Entries e;
    // The StartupWMClass differs from the id, so a program that is found under this id can only
    // have been matched through the class.
    e.classed = writeDesktopEntry("org.quillstar.Classed", "Name=Classed Fixture\nStartupWMClass=quillstar-classed\n");
    e.other = writeDesktopEntry("org.quillstar.Other", "Name=Other Fixture\n");
    // The plain name and the zh_CN name differ, which lets the language test tell a translated
    // name from the fallback.
    e.chrome = writeDesktopEntry("com.google.Chrome", "Name=Google Chrome\nName[zh_CN]=谷歌浏览器\n");
    const std::filesystem::path folder = dataFolder();
    // In a sub-folder: the id takes the folder's name.
    e.vendor = writeFile(folder / "applications/vendor/tool.desktop",
                         "[Desktop Entry]\nType=Application\nName=Vendor Tool\nExec=/bin/true\n");
    // Outside every applications folder: named by its file.
    e.loose = writeFile(folder / "elsewhere/org.quillstar.Loose.desktop",
                        "[Desktop Entry]\nType=Application\nName=Loose\nExec=/bin/true\n");
    // A valid entry of the wrong type: the file exists, yet it must be neither located, identified
    // nor opened as an application.
    e.link = writeFile(folder / "applications/org.quillstar.Link.desktop",
                       "[Desktop Entry]\nType=Link\nName=Link\nURL=https://example.com/\n");
    // Exec names a program that exists, so only the failed TryExec can rule this entry out.
    e.missingProgram = writeFile(folder / "applications/org.quillstar.Gone.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Gone\nExec=/bin/true\n"
                                 "TryExec=quillstar-no-such-program\n");
    // There is no TryExec here: the missing program is the one Exec itself names, a separate way
    // for a launch to fail.
    e.unstartable = writeFile(folder / "applications/org.quillstar.Unstartable.desktop",
                              "[Desktop Entry]\nType=Application\nName=Unstartable\n"
                              "Exec=/nonexistent/quillstar-no-such-program\n");
    return e;
}

// A process that waits until it is killed.
class Sleeper {
public:
    // The child does nothing but wait, and would leave through _exit, so it never returns into the
    // test, runs its destructors or flushes its copied buffers. If fork fails, pid_ is -1 and the
    // destructor leaves it alone.
    Sleeper() {
        pid_ = fork();
        if (pid_ == 0) {
            pause();
            _exit(0);
        }
    }
    ~Sleeper() {
        // A reaped pid may already belong to another process, so it must not be signalled again. A
        // child that was killed but not yet reaped is still collected here; a second SIGKILL does
        // nothing to a zombie.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    std::int32_t pid() const { return pid_; }
    // Killed, left a zombie until `reap`.
    void kill() { ::kill(pid_, SIGKILL); }
    // Call it after `kill`: the wait blocks until the child ends, and a child left in pause() does
    // not end by itself. Afterwards the pid no longer names this child at all, unlike a zombie's.
    void reap() {
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

private:
    pid_t pid_ = -1;
    // Set once the pid has been given back to the system, which ends this object's right to signal
    // it.
    bool reaped_ = false;
};

// Keeps the order of the list, so comparing the result with a vector checks front-to-back order as
// well as membership.
std::vector<std::int32_t> pids(const std::vector<DesktopRunningApplication>& running) {
    std::vector<std::int32_t> out;
    for (const auto& app : running) out.push_back(app.pid);
    return out;
}

// Sets up the entries and the object under test on top of the desktop session, and gives the tests
// two helpers that wait or look things up through the real window list. The entries must be
// written before apps_ is made and used, and apps_ must go before the base class takes the session
// down.
class ApplicationsTest : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to
        // be checked here before anything uses the session.
        if (IsSkipped() || HasFatalFailure()) return;
        if (auto why = windowFixtureUnavailable()) QUILLSTAR_MISSING(*why);
        entries_ = writeDesktopEntries();
        chromeEntry_ = entries_.chrome;
        apps_ = std::make_unique<gtk::X11Applications>(windows_);
    }
    void TearDown() override {
        // Released first because it was built on windows_, which belongs to the base class. After
        // a SetUp that stopped early it is empty, and resetting it does nothing.
        apps_.reset();
        DesktopTest::TearDown();
    }

    // The fixture as a launcher starts the browser's desktop entry.
    std::unique_ptr<WindowProgram> startChrome(std::vector<std::string> titles) {
        // Only the file variable is passed, which must be enough to tie the process to the entry.
        // The inherited case further down adds a process id that is not the program's own, and
        // there the record must not count.
        auto program = std::make_unique<WindowProgram>(*this, std::move(titles),
                                                       std::map<std::string, std::string>{
                                                           {"GIO_LAUNCHED_DESKTOP_FILE", chromeEntry_.string()}});
        // An EXPECT because the ASSERT macros return without a value and cannot be used in a
        // function that returns one. The test goes on with the program even when it is not ready.
        EXPECT_TRUE(program->ready()) << "the window fixture did not come up";
        return program;
    }

    // Opens and waits for the answer, which never comes inside the call.
    std::optional<DesktopOpenResult> open(const std::string& location, DesktopOpenMode mode,
                                          std::optional<std::int32_t> instance = std::nullopt) {
        // Stays empty if the callback has not run when the wait gives up, so callers assert that
        // there is an answer before they read its error, id or pid.
        std::optional<DesktopOpenResult> answer;
        apps_->open({.location = location, .mode = mode, .instance = instance},
                    [&](DesktopOpenResult result) { answer = std::move(result); });
        // Checked before the wait begins: an answer that is already here was delivered from inside
        // open(), which callers of the interface are not to expect.
        EXPECT_FALSE(answer) << "answered inside the call";
        spinUntil([&] { return answer.has_value(); }, 20);
        return answer;
    }

    // The windows of the process in the window list.
    std::vector<std::uint32_t> windowsOf(std::int32_t pid) {
        // The ids keep the window list's front-to-back order, so front() is the frontmost window
        // of the process. A list that cannot be read counts as no windows, which is why tests wait
        // for the count they need.
        std::vector<std::uint32_t> out;
        for (const auto& row : windows_->windowList(false).value_or(std::vector<DesktopWindowRow>{}))
            if (row.pid == pid) out.push_back(row.windowId);
        return out;
    }

    Entries entries_;
    std::filesystem::path chromeEntry_;
    std::unique_ptr<gtk::X11Applications> apps_;
};

// A process this test did not start as its child (a launcher's), ended when the test ends.
class Stranger {
public:
    explicit Stranger(std::int32_t pid) : pid_(pid) {}
    ~Stranger() {
        // There is no waitpid, since only a parent can collect a process. The guard matters
        // because kill() takes 0 and negative numbers as process groups, and 0 would reach the
        // test itself.
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;

private:
    std::int32_t pid_;
};

}  // namespace

// ---- The window list -------------------------------------------------------------------------------

TEST_F(ApplicationsTest, RowsAgreeWithWmctrlAndFollowTheRulesForLayerAlphaAndProcess) {
    auto chrome = startChrome({"Approved Page", "Second Page"});
    Sleeper owner;
    struct Case {
        ClientWindow::Options options;
        std::optional<int> layer;  // nothing: not in the list
        double alpha;
    };
    // Layers expected: 0 for normal and dialog windows, 3 for utility windows and those kept
    // above, 20 for a dock, none for the desktop. Alpha is the opacity over 0xffffffff, so Half
    // Clear is 2147483648 / 4294967295, about 0.5000000001, which EXPECT_DOUBLE_EQ tells apart
    // from 0.5. A fully clear window is still listed, with alpha 0.
    std::vector<Case> cases = {
        {{.title = "Dialog", .pid = owner.pid(), .type = "DIALOG"}, 0, 1.0},
        {{.title = "Kept Above", .pid = owner.pid(), .type = "NORMAL", .above = true}, 3, 1.0},
        {{.title = "Utility", .pid = owner.pid(), .type = "UTILITY"}, 3, 1.0},
        {{.title = "Dock", .pid = owner.pid(), .type = "DOCK", .x = 0, .y = 900, .width = 1600, .height = 40}, 20, 1.0},
        {{.title = "Desktop", .pid = owner.pid(), .type = "DESKTOP", .x = 0, .y = 0, .width = 1600, .height = 1000},
         std::nullopt, 1.0},
        {{.title = "Half Clear", .pid = owner.pid(), .type = "NORMAL", .opacity = 0x80000000u}, 0,
         static_cast<double>(0x80000000u) / 0xffffffffu},
        {{.title = "Clear", .pid = owner.pid(), .type = "NORMAL", .opacity = 0u}, 0, 0.0},
        // No _NET_WM_PID: a row of no process, which still takes its place in the list.
        {{.title = "Nobody's", .type = "NORMAL", .applicationId = "com.google.Chrome"}, 0, 1.0},
    };
    // Filled in the order of the cases, so made[i] belongs to cases[i]. The windows have to stay
    // open until the end of the test, because the comparison with wmctrl looks at them again.
    std::vector<std::unique_ptr<ClientWindow>> made;
    for (const auto& c : cases) made.push_back(std::make_unique<ClientWindow>(c.options));
    // Windows are taken over by the manager some time after they are made. Reading the list before
    // all of them are in would fail at random.
    ASSERT_TRUE(spinUntil([&] {
        std::string list = shell("xprop -root -notype _NET_CLIENT_LIST").out;
        for (const auto& w : made) {
            std::ostringstream hex;
            // Written the way xprop prints ids, in lower-case hex without padding: 31457283
            // becomes 0x1e00003.
            hex << "0x" << std::hex << w->id();
            if (list.find(hex.str()) == std::string::npos) return false;
        }
        return true;
    })) << "the manager did not take every window";

    // One snapshot serves the whole test. rowOf hands out pointers into it, so it must not be
    // reassigned while they are in use.
    auto rows = windows_->windowList(false);
    ASSERT_TRUE(rows);
    auto rowOf = [&](std::uint32_t id) -> const DesktopWindowRow* {
        for (const auto& r : *rows)
            if (r.windowId == id) return &r;
        return nullptr;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].options.title);
        const DesktopWindowRow* row = rowOf(made[i]->id());
        // For the desktop window the absence of a row is the expected result, and there is nothing
        // further to compare.
        if (!cases[i].layer) {
            EXPECT_FALSE(row) << "left out";
            continue;
        }
        ASSERT_TRUE(row);
        EXPECT_EQ(row->layer, cases[i].layer);
        ASSERT_TRUE(row->alpha);
        EXPECT_DOUBLE_EQ(*row->alpha, cases[i].alpha);
        // A window that names no process must carry a pid of 0 in its row, not an empty one:
        // comparing an empty optional with 0 would fail.
        EXPECT_EQ(row->pid, cases[i].options.pid.value_or(0));
    }

    // wmctrl -lpG: id, desktop, pid (0 when the window names none), x, y, width, height. Its
    // position is off by the window's place inside the manager's frame (xwininfo's relative
    // corner): taken off, it is the window's own.
    int seen = 0;
    std::istringstream in(shell("wmctrl -lpG").out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string hexId;
        long desktop = 0, pid = 0, x = 0, y = 0, width = 0, height = 0;
        // Lines that do not start with the seven expected fields are passed over. The numbers are
        // signed because a position can be negative, as can the desktop of a window shown on all
        // of them.
        if (!(fields >> hexId >> desktop >> pid >> x >> y >> width >> height)) continue;
        SCOPED_TRACE(line);
        const DesktopWindowRow* row = rowOf(static_cast<std::uint32_t>(std::stoul(hexId, nullptr, 16)));
        if (!row) {
            // Of the windows wmctrl knows, only the one with Desktop in its line may lack a row.
            // This is one half of the comparison; the count after the loop is the other.
            EXPECT_NE(line.find("Desktop"), std::string::npos) << "only the desktop window is left out";
            continue;
        }
        ++seen;
        Ran info = shell("xwininfo -id " + hexId);
        auto value = [&](const std::string& key) {
            // A missing label yields a number no real offset comes near, so the position check
            // fails visibly where 0 could pass unnoticed. atol skips the blanks after the label.
            auto at = info.out.find(key);
            return at == std::string::npos ? -100000L : std::atol(info.out.c_str() + at + key.size());
        };
        EXPECT_EQ(row->pid, pid);
        ASSERT_TRUE(row->bounds);
        // With wmctrl reporting x = 105 and a relative corner of 5, the row must say 100.
        EXPECT_EQ(row->bounds->x, x - value("Relative upper-left X:"));
        EXPECT_EQ(row->bounds->y, y - value("Relative upper-left Y:"));
        EXPECT_EQ(row->bounds->width, width);
        EXPECT_EQ(row->bounds->height, height);
        EXPECT_EQ(row->onScreen, true);
    }
    // Each matched wmctrl line adds one, so a row for a window wmctrl does not show leaves this
    // count short of the number of rows.
    EXPECT_EQ(seen, static_cast<int>(rows->size())) << "every row is one of wmctrl's windows";

    // The window without a process spoils no lookup of the program it claims.
    EXPECT_EQ(pids(apps_->running("com.google.Chrome")), std::vector<std::int32_t>{chrome->pid()});
}

// ---- Which program a window belongs to -----------------------------------------------------------------

TEST_F(ApplicationsTest, AProcessRunsUnderTheEntryItWasLaunchedFromElseItsWindowsApplicationIdElseItsClass) {
    // Launched from the browser's entry, whatever its application id says.
    auto launched = startChrome({"Launched"});
    // The launch record came from a parent (GIO names the process it started): not its own.
    WindowProgram inherited(*this, {"--app-id", "org.quillstar.Other", "Inherited"},
                            {{"GIO_LAUNCHED_DESKTOP_FILE", chromeEntry_.string()}, {"GIO_LAUNCHED_DESKTOP_FILE_PID", "1"}});
    // Nothing but WM_CLASS, which the entry's StartupWMClass names.
    WindowProgram classed(*this, {"--prgname", "quillstar-classed", "Classed"}, {});
    ASSERT_TRUE(inherited.ready());
    ASSERT_TRUE(classed.ready());
    // Checks the premise first: if the program did not carry this class, the lookup by
    // StartupWMClass would be testing something else.
    ASSERT_NE(shell("xprop -id " + std::to_string(classed.window("Classed")) + " WM_CLASS").out.find("quillstar-classed"),
              std::string::npos);

    struct Case {
        std::string id;
        // The values are, in order: pid, whether it has terminated, localized name, whether it has
        // a window to work in, location of the entry, id. The whole record is compared, so one
        // wrong field fails the case.
        std::vector<DesktopRunningApplication> expected;
    };
    // Its location is the entry it was launched from, else the installed one of its id.
    std::vector<Case> cases = {
        {"com.google.Chrome",
         {{launched->pid(), false, "Google Chrome", true, chromeEntry_.string(), "com.google.Chrome"}}},
        {"org.quillstar.Other",
         {{inherited.pid(), false, "Other Fixture", true, entries_.other.string(), "org.quillstar.Other"}}},
        {"org.quillstar.Classed",
         {{classed.pid(), false, "Classed Fixture", true, entries_.classed.string(), "org.quillstar.Classed"}}},
        {"org.quillstar.Unknown", {}},
        {"", {}},
        {"../applications/com.google.Chrome", {}},
    };
    // An unknown or empty id gives an empty list. The last id would reach the browser's entry if
    // it were joined to the applications folder as a path, so it checks that ids are not treated
    // as paths.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(apps_->running(c.id), c.expected);
    }
}

TEST_F(ApplicationsTest, TheNameIsTheEntrysNameForTheLanguageOfTheMoment) {
    auto chrome = startChrome({"Localized"});
    struct Case {
        const char* language;  // nothing: unset
        std::string name;
    };
    // Unset and fr both fall back to the plain Name, as the entry has no French one. In zh_CN:en
    // the first language with a translation wins.
    for (const Case& c : {Case{nullptr, "Google Chrome"}, Case{"zh_CN", "谷歌浏览器"}, Case{"zh_CN:en", "谷歌浏览器"},
                          Case{"fr", "Google Chrome"}}) {
        SCOPED_TRACE(c.language ? c.language : "(unset)");
        // The language changes while the same program keeps running and the same object answers,
        // so a name remembered from an earlier round would be caught.
        if (c.language) setenv("LANGUAGE", c.language, 1);
        else unsetenv("LANGUAGE");
        auto running = apps_->running("com.google.Chrome");
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0].localizedName, c.name);
    }
    // The environment belongs to the whole test process, so the last language tried must not carry
    // over into later tests.
    unsetenv("LANGUAGE");
}

// Needs no desktop session: the function is static and is given paths as plain text.
TEST(X11Applications, DesktopIdsComeFromTheEntrysPlaceUnderAnApplicationsFolder) {
    struct Case {
        std::string path;
        std::optional<std::string> id;
    };
    // The id is the path below the last applications folder, with slashes turned into hyphens:
    // kde4/okular.desktop gives kde4-okular, and x/applications/y.desktop gives y. Without such a
    // folder the file name alone counts. A file with nothing before .desktop, or with another
    // ending, has no id.
    for (const Case& c : std::vector<Case>{
             {"/usr/share/applications/org.gnome.Calculator.desktop", "org.gnome.Calculator"},
             {"/usr/share/applications/kde4/okular.desktop", "kde4-okular"},
             {"/home/a/applications/x/applications/y.desktop", "y"},
             {"/opt/chrome/com.google.Chrome.desktop", "com.google.Chrome"},
             {"com.google.Chrome.desktop", "com.google.Chrome"},
             {"/usr/share/applications/.desktop", std::nullopt},
             {"/usr/share/applications/notes.txt", std::nullopt},
             {".desktop", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(gtk::X11Applications::desktopIdOfPath(c.path), c.id);
    }
}

// ---- Order, activation and ended processes ----------------------------------------------------------------

TEST_F(ApplicationsTest, EachProcessIsListedOnceInTheOrderOfItsFrontmostWindowAndActivationRaisesItsNormalWindow) {
    auto first = startChrome({"First"});
    // The dialog comes up in front of the program's normal window, so activation cannot simply
    // take the frontmost window of the process.
    ASSERT_TRUE(first->command("dialog First Note"));
    auto second = startChrome({"Second Back", "Second Front"});
    // Another program is in front of both.
    WindowProgram other(*this, {"Someone Else"}, {});
    ASSERT_TRUE(other.ready());
    shell("xdotool windowactivate --sync " + std::to_string(other.window("Someone Else")));
    ASSERT_TRUE(spinUntil([&] { return activePid() == other.pid(); }));
    EXPECT_EQ(windows_->frontmostPid(), other.pid());
    // The third program has the focus but does not run from this entry, so it is absent here. The
    // second program started later, so its windows are in front of the first one's; its two
    // windows still give one item.
    EXPECT_EQ(pids(apps_->running("com.google.Chrome")), (std::vector<std::int32_t>{second->pid(), first->pid()}));

    // The first program's frontmost window is its dialog: its normal window is the one asked for.
    ASSERT_TRUE(apps_->activate(first->pid()));
    EXPECT_TRUE(spinUntil([&] { return activeWindow() == first->window("First"); }));
    EXPECT_EQ(activePid(), first->pid());
    EXPECT_EQ(windows_->frontmostPid(), activePid());
    // Activating reverses the order seen before, which shows the list follows the stacking of the
    // moment and not the order in which the programs started.
    EXPECT_EQ(pids(apps_->running("com.google.Chrome")), (std::vector<std::int32_t>{first->pid(), second->pid()}));

    ASSERT_TRUE(apps_->activate(second->pid()));
    // Both windows of this program are normal ones, so the frontmost of the two is expected.
    EXPECT_TRUE(spinUntil([&] { return activeWindow() == second->window("Second Front"); }));
    EXPECT_EQ(windows_->frontmostPid(), second->pid());
    EXPECT_EQ(pids(apps_->running("com.google.Chrome")), (std::vector<std::int32_t>{second->pid(), first->pid()}));
}

TEST_F(ApplicationsTest, AProcessWithoutANormalWindowGetsItsNewestAndOneWithoutWindowsNothing) {
    Sleeper owner, windowless;
    ClientWindow older({.title = "Older Tool", .pid = owner.pid(), .type = "UTILITY", .x = 100});
    ClientWindow newer({.title = "Newer Tool", .pid = owner.pid(), .type = "UTILITY", .x = 500});
    ASSERT_TRUE(spinUntil([&] {
        std::string list = shell("xprop -root -notype _NET_CLIENT_LIST").out;
        std::ostringstream a, b;
        a << "0x" << std::hex << older.id();
        b << "0x" << std::hex << newer.id();
        return list.find(a.str()) != std::string::npos && list.find(b.str()) != std::string::npos;
    }));
    // The older one in front: the newer is chosen all the same.
    shell("xdotool windowactivate --sync " + std::to_string(older.id()));
    // Waits for the older window to be active, since otherwise the newer one could have the focus
    // already and the check after activation would prove nothing.
    ASSERT_TRUE(spinUntil([&] { return activeWindow() == older.id(); }));
    ASSERT_TRUE(apps_->activate(owner.pid()));
    EXPECT_TRUE(spinUntil([&] { return activeWindow() == newer.id(); }));

    // The first pid is a live process that owns no window. 0 and -1 name no single process, and 0
    // is also what the window list reports for a window without one, so neither may match
    // anything.
    for (std::int32_t pid : {windowless.pid(), 0, -1}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(apps_->activate(pid));
    }
}

TEST_F(ApplicationsTest, AnEndedProcessIsTerminatedWhileItsWindowLingersAndAKilledProgramGoes) {
    // Windows the test holds open for processes that end under them.
    Sleeper live, zombie, reaped;
    // These windows belong to the test's own connection and only claim the sleepers' pids, so they
    // stay open when those processes end.
    ClientWindow liveWindow({.title = "Live", .pid = live.pid(), .applicationId = "com.google.Chrome"});
    ClientWindow zombieWindow({.title = "Zombie", .pid = zombie.pid(), .applicationId = "com.google.Chrome"});
    ClientWindow reapedWindow({.title = "Reaped", .pid = reaped.pid(), .applicationId = "com.google.Chrome"});
    // Two ways of having ended: the first is killed but not waited for, so its pid still exists as
    // a zombie; the other is collected, so its pid is gone. Both must be reported as terminated.
    zombie.kill();
    reaped.kill();
    reaped.reap();
    // All three have to be listed: a process that has ended remains in the list for as long as a
    // window still names it.
    ASSERT_TRUE(spinUntil([&] { return apps_->running("com.google.Chrome").size() == 3; }));
    // A zombie has ended though it is still there to wait for.
    ASSERT_TRUE(spinUntil([&] { return gtk::X11Applications::hasEnded(zombie.pid()); }));
    std::map<std::int32_t, bool> terminated;
    for (const auto& app : apps_->running("com.google.Chrome")) terminated[app.pid] = app.terminated;
    EXPECT_EQ(terminated, (std::map<std::int32_t, bool>{{live.pid(), false}, {zombie.pid(), true}, {reaped.pid(), true}}));
    // The opposite case: a process that is certainly running must not be taken for an ended one.
    EXPECT_FALSE(gtk::X11Applications::hasEnded(getpid()));

    // The real program: once killed, its windows go with its connection, and so does it.
    auto chrome = startChrome({"Doomed"});
    std::int32_t pid = chrome->pid();
    // Looks the program up afresh on each call, so it can be polled while the program is going
    // away.
    auto listed = [&]() -> std::optional<DesktopRunningApplication> {
        for (const auto& app : apps_->running("com.google.Chrome"))
            if (app.pid == pid) return app;
        return std::nullopt;
    };
    // Must hold before the kill, or the wait for the program to disappear would be satisfied at
    // once.
    ASSERT_TRUE(listed());
    EXPECT_FALSE(listed()->terminated);
    chrome->kill();
    EXPECT_TRUE(spinUntil([&] { return !listed(); })) << "the killed program's windows went";
    // Its connection closes before its last thread is gone: ended a moment later.
    EXPECT_TRUE(spinUntil([&] { return gtk::X11Applications::hasEnded(pid); }));
}

// ---- Every running program ---------------------------------------------------------------------------

TEST_F(ApplicationsTest, EveryProgramOfTheWindowListIsListedOnceWithItsEntryAndWhetherItHasAWindowToWorkIn) {
    auto chrome = startChrome({"Browser One", "Browser Two"});
    WindowProgram other(*this, {"--app-id", "org.quillstar.Other", "Other"}, {});
    WindowProgram classed(*this, {"--prgname", "quillstar-classed", "Classed"}, {});
    // Named by nothing this desktop knows: left out.
    WindowProgram unnamed(*this, {"--prgname", "quillstar-unnamed", "Unnamed"}, {});
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(classed.ready());
    ASSERT_TRUE(unnamed.ready());
    // Programs of ids without an entry, known only by the windows they own.
    Sleeper panel, asker, mixed;
    ClientWindow panelWindow({.title = "Panel", .pid = panel.pid(), .type = "UTILITY",
                              .applicationId = "org.quillstar.Panel"});
    // The panel owns a utility window and a dock and nothing else, so it is listed without a
    // window to work in, despite having two windows.
    ClientWindow dockWindow({.title = "Dock", .pid = panel.pid(), .type = "DOCK", .applicationId = "org.quillstar.Panel",
                             .x = 0, .y = 900, .width = 1600, .height = 40});
    ClientWindow askerWindow({.title = "Asker", .pid = asker.pid(), .type = "DIALOG",
                              .applicationId = "org.quillstar.Asker"});
    // One utility window and one normal window: a single window to work in is enough for the whole
    // program. The asker shows that a dialog counts as one too.
    ClientWindow mixedTool({.title = "Mixed Tool", .pid = mixed.pid(), .type = "UTILITY",
                            .applicationId = "org.quillstar.Mixed"});
    ClientWindow mixedMain({.title = "Mixed Main", .pid = mixed.pid(), .applicationId = "org.quillstar.Mixed"});
    // Waits for the number of windows per process, because a program seen with only part of its
    // windows could get the wrong flag. For the mixed program, the utility window alone would give
    // false.
    ASSERT_TRUE(spinUntil([&] { return windowsOf(mixed.pid()).size() == 2 && windowsOf(panel.pid()).size() == 2 &&
                                       windowsOf(asker.pid()).size() == 1; }));

    std::map<std::int32_t, DesktopRunningApplication> expected = {
        {chrome->pid(), {chrome->pid(), false, "Google Chrome", true, chromeEntry_.string(), "com.google.Chrome"}},
        {other.pid(), {other.pid(), false, "Other Fixture", true, entries_.other.string(), "org.quillstar.Other"}},
        {classed.pid(),
         {classed.pid(), false, "Classed Fixture", true, entries_.classed.string(), "org.quillstar.Classed"}},
        {panel.pid(), {panel.pid(), false, "", false, "", "org.quillstar.Panel"}},
        {asker.pid(), {asker.pid(), false, "", true, "", "org.quillstar.Asker"}},
        {mixed.pid(), {mixed.pid(), false, "", true, "", "org.quillstar.Mixed"}},
    };
    std::vector<DesktopRunningApplication> running = apps_->runningApplications();
    std::map<std::int32_t, DesktopRunningApplication> byPid;
    for (const auto& app : running) {
        // emplace refuses a pid that is already there, so a program listed once per window would
        // show up here.
        EXPECT_TRUE(byPid.emplace(app.pid, app).second) << "listed twice: " << app.pid;
        // The same as the lookup of its own id says.
        auto same = apps_->running(app.id);
        // The whole record is searched for, so the full list and the lookup by id must agree on
        // each field and not just on the pid.
        EXPECT_NE(std::find(same.begin(), same.end(), app), same.end()) << app.id;
    }
    // Compares complete maps, so an extra program fails the test as well as a missing one. This is
    // what shows that the unnamed program was left out.
    EXPECT_EQ(byPid, expected);

    // In the front-to-back order of each one's first window.
    std::vector<std::int32_t> order;
    // The expected order is built from the window list itself: each pid is taken at its first row
    // and later rows of the same pid are skipped. Rows of programs that are not expected, such as
    // the unnamed one, are passed over.
    auto rows = windows_->windowList(false);
    ASSERT_TRUE(rows);
    for (const auto& row : *rows)
        if (row.pid && expected.count(*row.pid) && std::find(order.begin(), order.end(), *row.pid) == order.end())
            order.push_back(*row.pid);
    EXPECT_EQ(pids(running), order);
    EXPECT_EQ(apps_->ownPid(), getpid());
}

// ---- Locating an application ----------------------------------------------------------------------------

TEST_F(ApplicationsTest, AnIdIsLocatedByTheDesktopsOwnLookupAndAnEntrysFileNamesTheIdItRunsUnder) {
    struct Located {
        std::string id;
        std::optional<std::string> location;
    };
    // The entry in the sub-folder is found by its folder and file name joined with a hyphen. The
    // others show that an existing file is not enough: it must be an application, be installable
    // by its TryExec, and lie in a folder of entries.
    for (const Located& c : std::vector<Located>{
             {kFixtureId, fixtureEntry()},
             {"com.google.Chrome", chromeEntry_.string()},
             {"vendor-tool", entries_.vendor.string()},
             {"org.quillstar.Missing", std::nullopt},
             {"org.quillstar.Link", std::nullopt},  // not an application
             {"org.quillstar.Gone", std::nullopt},  // its program is not installed
             {"org.quillstar.Loose", std::nullopt},  // in no folder of entries
             {"", std::nullopt},
             {"../applications/com.google.Chrome", std::nullopt},
         }) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(apps_->installedLocation(c.id), c.location);
    }

    struct Identified {
        std::string location;
        std::optional<std::string> id;
    };
    // Not the exact reverse of the lookup by id: the loose entry does get an id from its file name
    // here, although no location is found for that id. Entries that are not usable applications
    // get none in either direction.
    for (const Identified& c : std::vector<Identified>{
             {fixtureEntry(), kFixtureId},
             {entries_.vendor.string(), "vendor-tool"},
             {entries_.loose.string(), "org.quillstar.Loose"},
             {entries_.link.string(), std::nullopt},
             {entries_.missingProgram.string(), std::nullopt},
             {dataFolder() + "/applications/org.quillstar.Missing.desktop", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(apps_->identifierAt(c.location), c.id);
    }
}

// ---- Opening ------------------------------------------------------------------------------------------------

TEST_F(ApplicationsTest, LaunchingStartsTheEntrysProgramAndAnswersLaterWithItsIdAndProcess) {
    // The fixture is a single-instance application, so one already running would take the launch
    // over and no new process would be tested.
    ASSERT_TRUE(apps_->running(kFixtureId).empty());
    auto answer = open(fixtureEntry(), DesktopOpenMode::launch);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->error) << *answer->error;
    EXPECT_EQ(answer->id, kFixtureId);
    ASSERT_TRUE(answer->pid);
    // Taken over as soon as the pid is known, so the program is ended even if a later assertion
    // leaves the test early.
    Stranger launched(*answer->pid);

    // The process reported is the one whose window comes up, and it runs from that entry.
    ASSERT_TRUE(spinUntil([&] { return !windowsOf(*answer->pid).empty(); }, 20)) << "no window of the launched process";
    // Remembered so that the second launch can be shown to have kept this very window and not
    // replaced it.
    std::uint32_t window = windowsOf(*answer->pid).front();
    // The trailing space keeps a pid such as 123 from matching the beginning of 1234.
    EXPECT_NE(shell("wmctrl -lp").out.find(std::to_string(*answer->pid) + " "), std::string::npos);
    EXPECT_EQ(apps_->running(kFixtureId), (std::vector<DesktopRunningApplication>{
                                              {*answer->pid, false, "Quillstar Fixture", true, fixtureEntry(), kFixtureId}}));
    EXPECT_EQ(gtk::X11Applications::launchedDesktopFile(*answer->pid), fixtureEntry());

    // Launching it again starts nothing new: the running instance shows its window.
    auto again = open(fixtureEntry(), DesktopOpenMode::launch);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->error);
    EXPECT_EQ(again->id, kFixtureId);
    // Nothing signals that a second window is not coming, so the test allows time for a wrong one
    // to appear before it checks.
    settle(1);
    EXPECT_EQ(windowsOf(*answer->pid), std::vector<std::uint32_t>{window});
    EXPECT_EQ(pids(apps_->running(kFixtureId)), std::vector<std::int32_t>{*answer->pid});
}

TEST_F(ApplicationsTest, ASingleInstanceApplicationRunsOnWithoutWindowsAndReopeningShowsANewWindowInIt) {
    // A failed assertion inside the helper would only return from the helper; this wrapper stops
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(startFixture());
    std::uint32_t first = xWindow("Quillstar Fixture");
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(command("close"));
    // The state under test starts only when the window has left the list while the process lives
    // on.
    ASSERT_TRUE(spinUntil([&] { return windowsOf(pid_).empty(); }));

    // Its only window closed, it still runs under its id (by the name it holds on the session
    // bus), an application to be shown again.
    const DesktopRunningApplication between{pid_, false, "Quillstar Fixture", true, fixtureEntry(), kFixtureId};
    // The flag for a window to work in is expected to be true although there are no windows at
    // all, unlike the panel program, which has windows but none to work in.
    EXPECT_EQ(apps_->running(kFixtureId), std::vector<DesktopRunningApplication>{between});
    auto all = apps_->runningApplications();
    EXPECT_NE(std::find(all.begin(), all.end(), between), all.end());

    // Activating needs a window: there is none.
    auto activated = open(fixtureEntry(), DesktopOpenMode::activate, pid_);
    ASSERT_TRUE(activated);
    EXPECT_TRUE(activated->error);

    auto reopened = open(fixtureEntry(), DesktopOpenMode::reopen, pid_);
    ASSERT_TRUE(reopened);
    ASSERT_FALSE(reopened->error) << *reopened->error;
    EXPECT_EQ(reopened->id, kFixtureId);
    ASSERT_TRUE(spinUntil([&] { return !windowsOf(pid_).empty(); }, 20)) << "no new window in the running process";
    std::uint32_t second = windowsOf(pid_).front();
    // A different id shows that a new window was made and that the old one did not merely linger
    // in the list.
    EXPECT_NE(second, first);
    EXPECT_EQ(shell("xdotool getwindowname " + std::to_string(second)).out, "Quillstar Fixture\n");
    EXPECT_EQ(pids(apps_->running(kFixtureId)), std::vector<std::int32_t>{pid_}) << "no second instance";
    // The new window is a whole one: its controls are on the accessibility bus again.
    auto windows = windowsOfFixture(1);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(find(windows[0], "AXButton", "Press me"));
}

TEST_F(ApplicationsTest, ActivatingBringsTheInstancesNormalWindowForwardAndAnswersWithItsId) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    ASSERT_TRUE(command("window"));
    std::uint32_t second = xWindow("Quillstar Fixture 2");
    // Also waits for the second window to be in front of the first, because that stacking decides
    // which of the two the activation must pick.
    ASSERT_TRUE(spinUntil([&] { return windowsOf(pid_).size() == 2 && windowsOf(pid_).front() == second; }));
    WindowProgram other(*this, {"Someone Else"}, {});
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(other.activate("Someone Else"));

    auto answer = open(fixtureEntry(), DesktopOpenMode::activate, pid_);
    ASSERT_TRUE(answer);
    // Compares the complete answer, so an error set alongside the right id and pid would fail too.
    EXPECT_EQ(*answer, (DesktopOpenResult{.id = kFixtureId, .pid = pid_}));
    EXPECT_TRUE(spinUntil([&] { return activeWindow() == second; })) << "its frontmost window";
    EXPECT_EQ(windows_->frontmostPid(), pid_);
}

TEST_F(ApplicationsTest, WhatCannotBeOpenedAnswersWithAnErrorLater) {
    struct Case {
        std::string what;
        std::string location;
        DesktopOpenMode mode;
        std::optional<std::int32_t> instance;
    };
    Sleeper windowless;
    // The cases fail at different points: reading the entry, finding its program, starting it, and
    // finding a window to activate. The last one pairs a good entry with a live process that owns
    // no window.
    for (const Case& c : std::vector<Case>{
             {"no entry there", dataFolder() + "/applications/org.quillstar.Missing.desktop", DesktopOpenMode::launch,
              std::nullopt},
             {"not an application", entries_.link.string(), DesktopOpenMode::reopen, std::nullopt},
             {"its program is not installed", entries_.missingProgram.string(), DesktopOpenMode::launch, std::nullopt},
             {"its program cannot be started", entries_.unstartable.string(), DesktopOpenMode::launch, std::nullopt},
             {"an instance without windows", fixtureEntry(), DesktopOpenMode::activate, windowless.pid()},
         }) {
        SCOPED_TRACE(c.what);
        auto answer = open(c.location, c.mode, c.instance);
        // Even a failure that could be known at once has to arrive through the callback; `open`
        // has already checked that it did not come inside the call.
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->error);
        EXPECT_FALSE(answer->id);
    }
    // The last case names the fixture's own entry, so this shows that a failed activation does not
    // fall back to launching the program.
    EXPECT_TRUE(apps_->running(kFixtureId).empty()) << "nothing was started";
}
