/*
 * Keeps all settings in an in-memory map that the constructor fills from the property list. Reads
 * are answered from the map alone, while a set() or remove() that really changes it goes through
 * save(), which writes the whole map back.
 */
#include "Platform/Gtk/GtkUserDefaults.h"

#include <system_error>

#include "Support/Logger.h"
#include "Support/Paths.h"

namespace quillstar::gtk {

namespace {
Logger& log() {
    static Logger l("cn.ostrovan.app", "UserDefaults");
    return l;
}
}  // namespace

GtkUserDefaults::GtkUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return;
    auto stored = PropertyValue::readFile(file_);
    // A file that parses but has no dictionary at its root is treated like one that does not
    // parse.
    if (stored && stored->asDictionary()) {
        values_ = *stored->asDictionary();
        return;
    }
    // An unreadable file is kept aside rather than overwritten by the next change.
    auto aside = file_;
    aside += ".unreadable";
    std::filesystem::rename(file_, aside, ec);
    log().error("用户设置文件无法读取，已另存为 %{public}s", {aside.string()});
}

std::filesystem::path GtkUserDefaults::defaultFile(const std::string& bundleIdentifier) {
    return paths::configHome() / bundleIdentifier / (bundleIdentifier + ".plist");
}

std::optional<PropertyValue> GtkUserDefaults::object(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void GtkUserDefaults::set(const std::string& key, PropertyValue value) {
    auto it = values_.find(key);
    // Storing an equal value again returns before save(), so repeated calls cause no disk writes.
    if (it != values_.end() && it->second == value) return;
    values_[key] = std::move(value);
    save();
}

void GtkUserDefaults::remove(const std::string& key) {
    if (values_.erase(key) == 0) return;
    save();
}

// A failure is logged and not reported to the caller: values_ keeps the change, and the next one
// tries the whole map again.
void GtkUserDefaults::save() const {
    if (!paths::makePrivateDirectories(file_.parent_path())) {
        log().error("无法创建用户设置目录 %{public}s", {file_.parent_path().string()});
        return;
    }
    if (!PropertyValue(values_).writeFile(file_, PropertyValue::Format::Binary))
        log().error("无法写入用户设置 %{public}s", {file_.string()});
}

}  // namespace quillstar::gtk
