#include "Platform/Gtk/X11Input.h"

#include <gdk/gdk.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "Platform/OwnInputLedger.h"
#include "Support/Logger.h"
#include "Support/MainLoop.h"
#include "Support/ThreadCheck.h"

// Last: Xlib's macros (None, Status, Bool...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // the per-connection error hook
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace quillstar::gtk {

namespace {

const Logger& log() {
    static const Logger l("cn.ostrovan.app", "DesktopInput");
    return l;
}

// The first X error of our requests since it was last taken; main thread only.
int lastError = 0;

int keepError(Display*, xError* error, XExtCodes*, int* returnCode) {
    if (!lastError) lastError = error->errorCode;
    // Handled here: never the process-wide handler (GDK's, which may abort).
    *returnCode = 0;
    return True;
}

// A keycode remapped before the target has read the previous key of that code would turn the
// earlier key into the new character: a new mapping is given this long to reach the target
// before its key goes, and spare keycodes are reused only after the typed keys had this long.
constexpr gulong kRemapSettleMicros = 10'000;
constexpr gulong kReuseSettleMicros = 100'000;

// The box's virtual key codes, and the keysyms they stand for.
const std::map<std::uint16_t, unsigned long>& keyTable() {
    static const std::map<std::uint16_t, unsigned long> table = {
        {0x00, XK_a}, {0x0B, XK_b}, {0x08, XK_c}, {0x02, XK_d}, {0x0E, XK_e}, {0x03, XK_f}, {0x05, XK_g},
        {0x04, XK_h}, {0x22, XK_i}, {0x26, XK_j}, {0x28, XK_k}, {0x25, XK_l}, {0x2E, XK_m}, {0x2D, XK_n},
        {0x1F, XK_o}, {0x23, XK_p}, {0x0C, XK_q}, {0x0F, XK_r}, {0x01, XK_s}, {0x11, XK_t}, {0x20, XK_u},
        {0x09, XK_v}, {0x0D, XK_w}, {0x07, XK_x}, {0x10, XK_y}, {0x06, XK_z},
        {0x1D, XK_0}, {0x12, XK_1}, {0x13, XK_2}, {0x14, XK_3}, {0x15, XK_4}, {0x17, XK_5}, {0x16, XK_6},
        {0x1A, XK_7}, {0x1C, XK_8}, {0x19, XK_9},
        {36, XK_Return}, {48, XK_Tab}, {49, XK_space}, {51, XK_BackSpace}, {53, XK_Escape}, {117, XK_Delete},
        {123, XK_Left}, {124, XK_Right}, {125, XK_Down}, {126, XK_Up},
        {115, XK_Home}, {119, XK_End}, {116, XK_Page_Up}, {121, XK_Page_Down},
        {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {118, XK_F4}, {96, XK_F5}, {97, XK_F6},
        {98, XK_F7}, {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11}, {111, XK_F12},
    };
    return table;
}

enum Modifier { kControl, kShift, kAlt, kModifierCount };
constexpr unsigned long kModifierKeysyms[kModifierCount] = {XK_Control_L, XK_Shift_L, XK_Alt_L};

std::array<bool, kModifierCount> modifiersOf(std::uint64_t flags) {
    return {(flags & (DesktopInputFlags::command | DesktopInputFlags::control)) != 0,
            (flags & DesktopInputFlags::shift) != 0, (flags & DesktopInputFlags::alternate) != 0};
}

unsigned xButton(const DesktopInputEvent& event) {
    switch (event.type) {
    case DesktopInputEventType::leftMouseDown:
    case DesktopInputEventType::leftMouseUp:
        return 1;
    case DesktopInputEventType::rightMouseDown:
    case DesktopInputEventType::rightMouseUp:
        return 3;
    default:
        return 2;
    }
}

}  // namespace

struct X11Input::State {
    Display* display = nullptr;
    bool tried = false;
    std::array<bool, kModifierCount> held{};
    std::set<unsigned> keysDown;      // non-modifier keycodes pressed and not yet released
    std::set<unsigned> buttonsDown;
    std::map<unsigned long, unsigned> spares;  // keysym → the spare keycode it is on

    ~State() {
        if (display) XCloseDisplay(display);
    }

    bool open() {
        if (display || tried) return display != nullptr;
        tried = true;
        display = XOpenDisplay(nullptr);
        if (!display) {
            log().info("没有可用的 X 显示，无法发送输入");
            return false;
        }
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
            log().info("X 服务器不支持 XTest，无法发送输入");
            XCloseDisplay(display);
            display = nullptr;
            return false;
        }
        if (XExtCodes* codes = XAddExtension(display)) XESetError(display, codes->extension, keepError);
        return true;
    }

    // Waits for every request so far. The server tells every client of each keyboard remapping
    // and nothing else reads this connection: unread, those notices would pile up for good.
    void sync() {
        XSync(display, False);
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        }
    }

    int takeError() {
        sync();
        return std::exchange(lastError, 0);
    }

    void move(DesktopPoint p) {
        XTestFakeMotionEvent(display, -1, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)),
                             CurrentTime);
        XFlush(display);
    }

    void button(unsigned number, bool down) {
        if (down) {
            // The press is ours: the desktop-wide mouse monitor must be able to tell. Wheel steps
            // (4 to 7) are no presses to it.
            if (number <= 3 || number >= 8) OwnInputLedger::shared().notePress(static_cast<int>(number), MainLoop::main().uptime());
            buttonsDown.insert(number);
        } else {
            buttonsDown.erase(number);
        }
        XTestFakeButtonEvent(display, number, down ? True : False, CurrentTime);
        XFlush(display);
    }

    void key(unsigned keycode, bool down) {
        XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
        XFlush(display);
    }

    unsigned keycodeOf(unsigned long keysym) { return XKeysymToKeycode(display, keysym); }

    bool setModifiers(const std::array<bool, kModifierCount>& wanted) {
        for (int m = 0; m < kModifierCount; ++m) {
            if (held[m] == wanted[m]) continue;
            unsigned code = keycodeOf(kModifierKeysyms[m]);
            if (!code) return false;
            key(code, wanted[m]);
            held[m] = wanted[m];
        }
        return true;
    }

    // Where a character is on the keyboard: a keycode, and whether Shift must be down for it.
    struct Placement {
        unsigned keycode = 0;
        bool shift = false;
    };

    struct Keymap {
        int minCode = 0, maxCode = 0, perCode = 0;
        KeySym* syms = nullptr;
        ~Keymap() {
            if (syms) XFree(syms);
        }
        KeySym at(int code, int index) const {
            return index < perCode ? syms[(code - minCode) * perCode + index] : NoSymbol;
        }
        bool empty(int code) const {
            for (int i = 0; i < perCode; ++i)
                if (at(code, i) != NoSymbol) return false;
            return true;
        }
    };

    void readKeymap(Keymap& map) {
        XDisplayKeycodes(display, &map.minCode, &map.maxCode);
        map.syms = XGetKeyboardMapping(display, static_cast<KeyCode>(map.minCode), map.maxCode - map.minCode + 1,
                                       &map.perCode);
    }

    // A place for `keysym`: on the keyboard's first level (second with Shift), else a spare
    // keycode mapped for it. Nothing when no spare keycode is left.
    std::optional<Placement> place(const Keymap& map, unsigned long keysym, bool& remapped) {
        if (auto it = spares.find(keysym); it != spares.end()) return Placement{it->second, false};
        for (int code = map.minCode; map.syms && code <= map.maxCode; ++code) {
            // A level-one key would come out shifted while Shift is held for the event.
            if (map.at(code, 0) == keysym && !held[kShift]) return Placement{static_cast<unsigned>(code), false};
            if (map.at(code, 1) == keysym) return Placement{static_cast<unsigned>(code), true};
        }
        std::set<unsigned> taken;
        for (const auto& [sym, code] : spares) taken.insert(code);
        for (int code = map.maxCode; map.syms && code >= map.minCode; --code) {
            if (!map.empty(code) || taken.count(static_cast<unsigned>(code))) continue;
            // The same character on both levels, whatever Shift does.
            KeySym both[2] = {keysym, keysym};
            XChangeKeyboardMapping(display, code, 2, both, 1);
            spares[keysym] = static_cast<unsigned>(code);
            remapped = true;
            return Placement{static_cast<unsigned>(code), false};
        }
        return std::nullopt;
    }

    void releaseSpares() {
        if (spares.empty()) return;
        for (const auto& [sym, code] : spares) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display, static_cast<int>(code), 2, none, 1);
        }
        spares.clear();
        XFlush(display);
    }

    void typeOne(const Placement& p) {
        const bool shiftAround = p.shift && !held[kShift];
        unsigned shiftCode = shiftAround ? keycodeOf(XK_Shift_L) : 0;
        if (shiftCode) key(shiftCode, true);
        key(p.keycode, true);
        key(p.keycode, false);
        if (shiftCode) key(shiftCode, false);
    }

    bool type(const std::u16string& text) {
        glong count = 0;
        gunichar* scalars = g_utf16_to_ucs4(reinterpret_cast<const gunichar2*>(text.data()),
                                            static_cast<glong>(text.size()), nullptr, &count, nullptr);
        if (!scalars) return false;  // an unpaired surrogate
        std::vector<unsigned long> keysyms;
        for (glong i = 0; i < count; ++i) {
            const gunichar c = scalars[i];
            keysyms.push_back(c == '\n' || c == '\r' ? XK_Return : c == '\t' ? XK_Tab : gdk_unicode_to_keyval(c));
        }
        g_free(scalars);

        std::size_t start = 0;
        bool reused = false;
        while (start < keysyms.size()) {
            Keymap map;
            readKeymap(map);
            std::vector<Placement> places;
            bool remapped = false;
            for (std::size_t i = start; i < keysyms.size(); ++i) {
                auto p = place(map, keysyms[i], remapped);
                if (!p) break;
                places.push_back(*p);
            }
            if (places.empty()) {
                // Out of spare keycodes: those typed before are given back once the target had
                // time to read their keys. Once is enough; still none means the keymap is full.
                if (reused || spares.empty()) return false;
                reused = true;
                sync();
                g_usleep(kReuseSettleMicros);
                releaseSpares();
                continue;
            }
            if (remapped) {
                sync();
                g_usleep(kRemapSettleMicros);
            }
            for (const auto& p : places) typeOne(p);
            start += places.size();
            reused = false;
        }
        return true;
    }
};

X11Input::X11Input() : state_(std::make_unique<State>()) {}

X11Input::~X11Input() {
    if (state_->display) endAction();
}

std::optional<unsigned long> X11Input::keysymFor(std::uint16_t keyCode) {
    auto it = keyTable().find(keyCode);
    if (it == keyTable().end()) return std::nullopt;
    return it->second;
}

int X11Input::wheelSteps(std::int32_t pixels) {
    if (pixels == 0) return 0;
    const long steps = std::lround(std::abs(static_cast<double>(pixels)) / kPixelsPerStep);
    return static_cast<int>(steps < 1 ? 1 : steps);
}

bool X11Input::postToSystem(const DesktopInputEvent& event) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto& s = *state_;
    if (!s.open()) return false;
    if (event.flagsWritten && !s.setModifiers(modifiersOf(event.flags))) return false;

    using Type = DesktopInputEventType;
    switch (event.type) {
    case Type::mouseMoved:
    case Type::leftMouseDragged:
        s.move(event.location);
        return true;
    case Type::leftMouseDown:
    case Type::rightMouseDown:
    case Type::otherMouseDown:
    case Type::leftMouseUp:
    case Type::rightMouseUp:
    case Type::otherMouseUp: {
        const bool down = event.type == Type::leftMouseDown || event.type == Type::rightMouseDown ||
                          event.type == Type::otherMouseDown;
        s.move(event.location);
        s.button(xButton(event), down);
        return true;
    }
    case Type::flagsChanged:
        return true;
    case Type::keyDown:
    case Type::keyUp: {
        if (!event.unicode.empty()) return event.type == Type::keyUp || s.type(event.unicode);
        auto keysym = keysymFor(event.keyCode);
        if (!keysym) return false;
        unsigned code = s.keycodeOf(*keysym);
        if (!code) return false;
        const bool down = event.type == Type::keyDown;
        if (down) s.keysDown.insert(code);
        else s.keysDown.erase(code);
        s.key(code, down);
        return true;
    }
    case Type::scrollWheel: {
        const int vertical = wheelSteps(event.scrollDy), horizontal = wheelSteps(event.scrollDx);
        if (!vertical && !horizontal) return true;
        s.move(event.location);
        // Positive amounts scroll up and left, as the wheel turned away from the user does.
        const unsigned upDown = event.scrollDy > 0 ? 4 : 5, leftRight = event.scrollDx > 0 ? 6 : 7;
        for (int i = 0; i < vertical; ++i) {
            s.button(upDown, true);
            s.button(upDown, false);
        }
        for (int i = 0; i < horizontal; ++i) {
            s.button(leftRight, true);
            s.button(leftRight, false);
        }
        return true;
    }
    }
    return false;
}

bool X11Input::canMakeKey(std::uint16_t keyCode) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto keysym = keysymFor(keyCode);
    if (!keysym) return false;
    auto& s = *state_;
    return s.open() && s.keycodeOf(*keysym) != 0;
}

bool X11Input::isReservedChord(std::uint16_t keyCode, std::uint64_t flags) {
    auto keysym = keysymFor(keyCode);
    if (!keysym) return false;
    const bool alt = (flags & DesktopInputFlags::alternate) != 0;
    const bool control = (flags & (DesktopInputFlags::control | DesktopInputFlags::command)) != 0;
    if (*keysym == XK_Tab) return alt;
    if (*keysym >= XK_F1 && *keysym <= XK_F12) return alt && control;
    return false;
}

bool X11Input::warp(DesktopPoint point) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto& s = *state_;
    if (!s.open()) return false;
    s.takeError();
    XWarpPointer(s.display, 0, DefaultRootWindow(s.display), 0, 0, 0, 0, static_cast<int>(std::lround(point.x)),
                 static_cast<int>(std::lround(point.y)));
    return s.takeError() == 0;
}

void X11Input::endAction() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto& s = *state_;
    if (!s.display) return;
    // A key or button left down would repeat or drag on its own.
    for (unsigned code : std::exchange(s.keysDown, {})) s.key(code, false);
    for (unsigned number : std::set<unsigned>(s.buttonsDown)) s.button(number, false);
    s.setModifiers({});
    // Keys typed on spare keycodes must be read before their mapping goes.
    if (!s.spares.empty()) {
        s.sync();
        g_usleep(kReuseSettleMicros);
        s.releaseSpares();
    }
    s.sync();
}

}  // namespace quillstar::gtk
