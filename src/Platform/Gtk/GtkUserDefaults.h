#pragma once
// The user defaults kept as a binary property list at
// $XDG_CONFIG_HOME/<bundle id>/<bundle id>.plist (folder 0700, file 0600). The file is read
// once; every change rewrites it atomically (temporary file, then rename), so Booleans,
// integers, reals, texts, data and dates come back with their kinds on the next run.
//
//   GtkUserDefaults defaults(GtkUserDefaults::defaultFile("cn.ostrovan.app"));
//   defaults.set("localWebServer.originPort", std::int64_t{49372});

#include <filesystem>
#include <map>

#include "Platform/UserDefaults.h"

namespace quillstar::gtk {

class GtkUserDefaults final : public UserDefaults {
public:
    explicit GtkUserDefaults(std::filesystem::path file);

    static std::filesystem::path defaultFile(const std::string& bundleIdentifier);

    std::optional<PropertyValue> object(const std::string& key) const override;
    void set(const std::string& key, PropertyValue value) override;
    void remove(const std::string& key) override;

    const std::filesystem::path& file() const { return file_; }

private:
    void save() const;

    std::filesystem::path file_;
    PropertyValue::Dictionary values_;
};

}  // namespace quillstar::gtk
