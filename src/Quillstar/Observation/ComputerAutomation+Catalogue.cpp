// The application catalogue: desktop entries of the XDG application folders (two levels, a
// later folder's entry of an id replacing an earlier one's), merged with the running regular
// applications, sorted as a file manager sorts names, with icons as PNG data URLs.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <unicode/coll.h>
#include <unicode/locid.h>

#include "Platform/Platform.h"
#include "Quillstar/Computer/ComputerAppSwitches.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Quillstar/Observation/ComputerIconCache.h"
#include "Support/Crypto.h"
#include "Support/Image/ImageCodec.h"
#include "Support/MainLoop.h"
#include "Support/Text.h"
#include "Support/ThreadCheck.h"

namespace quillstar {

namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";

// The last folder scan; main thread only.
struct ScanCache {
    std::optional<ComputerAutomation::CatalogueEntries> entries;
    double time = 0;  // the uptime read just before the scan
};

ScanCache& scanCache() {
    static ScanCache cache;
    return cache;
}

// A desktop file by its name: "<stem>.desktop", not hidden.
std::optional<std::string> desktopStem(const std::string& fileName) {
    if (fileName.empty() || fileName.front() == '.') return std::nullopt;
    if (fileName.size() <= kDesktopSuffix.size() ||
        fileName.compare(fileName.size() - kDesktopSuffix.size(), kDesktopSuffix.size(), kDesktopSuffix) != 0)
        return std::nullopt;
    return fileName.substr(0, fileName.size() - kDesktopSuffix.size());
}

std::string joined(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The name an icon theme knows: the desktop's lookup drops these image extensions. Nothing for
// a name that is a path, or empty, "." or "..".
std::optional<std::string> iconThemeName(std::string name) {
    auto plain = [](const std::string& n) {
        return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
    };
    if (!plain(name)) return std::nullopt;
    for (std::string_view extension : {".png", ".svg", ".xpm"})
        if (name.size() > extension.size() &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
            name.resize(name.size() - extension.size());
            break;
        }
    if (!plain(name)) return std::nullopt;
    return name;
}

std::string ownBundleIdentifier() {
    if (Platform::isInstalled() && Platform::current().bundle)
        if (auto id = Platform::current().bundle->identifier(); id && !id->empty()) return *id;
    return std::string(kDefaultOwnBundleId);
}

// Names in the order a file manager lists them for the current locale: digits by their value,
// case ignored (accents are not).
class NameOrder {
public:
    NameOrder() {
        // The C locale comes to ICU as en_US_POSIX, whose order puts every capital before every
        // small letter; the root order keeps case a minor difference.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        UErrorCode status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) {
            collator_.reset();
            return;
        }
        collator_->setStrength(icu::Collator::SECONDARY);
        collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        if (U_FAILURE(status)) collator_.reset();
    }

    bool less(const std::string& a, const std::string& b) const {
        if (!collator_) return lowercased(a) < lowercased(b);
        UErrorCode status = U_ZERO_ERROR;
        return collator_->compareUTF8(a, b, status) == UCOL_LESS;
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

ComputerAutomation::CatalogueEntries scanFolders(DesktopApplications& applications, std::string_view ownBundleId) {
    ComputerAutomation::CatalogueEntries entries;
    for (const std::string& folder : applications.applicationFolders()) {
        auto items = applications.folderItems(folder);
        if (!items) continue;
        for (const DesktopFolderItem& item : *items) {
            std::string path = joined(folder, item.name);
            if (auto stem = desktopStem(item.name)) {
                ComputerAutomation::applicationDescription(path, *stem, ownBundleId, entries, applications);
                continue;
            }
            // One level of sub-folders, entered only when they are really there.
            if (!item.isDirectory || item.isLink || item.name.front() == '.') continue;
            auto inner = applications.folderItems(path);
            if (!inner) continue;
            for (const DesktopFolderItem& innerItem : *inner)
                if (auto stem = desktopStem(innerItem.name))
                    ComputerAutomation::applicationDescription(joined(path, innerItem.name), item.name + "-" + *stem,
                                                               ownBundleId, entries, applications);
        }
    }
    return entries;
}

}  // namespace

std::vector<Json> ComputerAutomation::listApplications(bool forceRefresh) {
    if (!Platform::isInstalled()) return {};
    auto applications = Platform::current().desktopApplications;
    if (!applications) return {};
    return listApplications(forceRefresh, *applications, ownBundleIdentifier());
}

std::vector<Json> ComputerAutomation::listApplications(bool forceRefresh, DesktopApplications& applications,
                                                       std::string_view ownBundleId) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    ScanCache& cache = scanCache();
    double now = MainLoop::main().uptime();
    if (!cache.entries || forceRefresh || now - cache.time >= kCatalogueLifetime) {
        cache.entries = scanFolders(applications, ownBundleId);
        cache.time = now;
    }
    CatalogueEntries entries = *cache.entries;

    // Running applications count afresh at every call and never enter the scan cache.
    std::int32_t ownPid = applications.ownPid();
    for (const DesktopRunningApplication& app : applications.runningApplications()) {
        if (!app.regular || app.terminated || app.id.empty() || app.pid == ownPid ||
            !isEligibleControlApp(app.id, ownBundleId))
            continue;
        auto scanned = entries.find(app.id);
        CatalogueEntry entry;
        if (!app.localizedName.empty()) entry.name = app.localizedName;
        else if (scanned != entries.end()) entry.name = scanned->second.name;
        else entry.name = app.id;
        if (!app.location.empty()) entry.location = app.location;
        else if (scanned != entries.end()) entry.location = scanned->second.location;
        entries[app.id] = std::move(entry);
    }

    std::vector<std::pair<std::string, CatalogueEntry>> sorted(std::make_move_iterator(entries.begin()),
                                                              std::make_move_iterator(entries.end()));
    NameOrder order;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const auto& a, const auto& b) { return order.less(a.second.name, b.second.name); });

    std::vector<Json> rows;
    rows.reserve(sorted.size());
    for (auto& [id, entry] : sorted) {
        Json row{{"appId", id}, {"name", entry.name}};
        if (forceRefresh && entry.location)
            if (auto icon = applicationIconDataURL(*entry.location, applications)) row["icon"] = std::move(*icon);
        rows.push_back(std::move(row));
    }
    return rows;
}

void ComputerAutomation::applicationDescription(const std::string& path, const std::string& id,
                                                std::string_view ownBundleId, CatalogueEntries& entries,
                                                DesktopApplications& applications) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    std::string resolved = error ? path : canonical.string();
    auto entry = applications.readEntry(path);
    if (!entry && resolved != path) entry = applications.readEntry(resolved);
    if (!entry) return;

    // An empty TryExec tests nothing, as the desktop reads it.
    bool hasExecutable = entry->exec && !entry->exec->empty() &&
                         (!entry->tryExec || entry->tryExec->empty() || entry->tryExecFound);
    bool listed = !id.empty() && isEligibleControlApp(id, ownBundleId) && !entry->noDisplay && !entry->hidden &&
                  entry->type == "Application" && hasExecutable;
    if (!listed) {
        // The desktop uses the most important folder's file of an id: a copy there that hides the
        // application (the usual way to take one off the menus) hides it here too.
        entries.erase(id);
        return;
    }

    std::string name = entry->name ? *entry->name : std::filesystem::path(path).stem().string();
    entries[id] = CatalogueEntry{std::move(name), std::move(resolved)};
}

std::optional<std::string> ComputerAutomation::applicationIconDataURL(const std::string& location,
                                                                      DesktopApplications& applications) {
    ComputerIconCache& cache = ComputerIconCache::shared();
    if (auto cached = cache.find(location)) return cached;

    auto entry = applications.readEntry(location);
    if (!entry || !entry->icon) return std::nullopt;
    auto name = iconThemeName(*entry->icon);
    if (!name) return std::nullopt;
    auto icon = applications.icon(*name);
    if (!icon || icon->empty()) return std::nullopt;
    if (icon->width() != kCatalogueIconSide || icon->height() != kCatalogueIconSide)
        icon = icon->scaled(kCatalogueIconSide, kCatalogueIconSide);
    auto png = ImageCodec::png(*icon);
    if (!png) return std::nullopt;

    std::string url = "data:image/png;base64," + base64Encode(*png);
    cache.insert(location, url);
    return url;
}

}  // namespace quillstar
