#include "Quillstar/Account/SaltgroveEnvironment.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "Support/Crypto.h"
#include "Support/Paths.h"
#include "Support/Text.h"

extern char** environ;

namespace quillstar {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFleetFileBytes = 16384;
constexpr std::string_view kKnownHostsSuffix = ".known_hosts";

// Closes its descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; false when the close reports an error (a write may not have reached the file).
    bool reset() {
        bool ok = true;
        if (fd_ >= 0) ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

private:
    int fd_;
};

std::optional<fs::path> passwordDatabaseHome() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
    // Entries with long fields need more than the suggested size; the lookup says so with ERANGE.
    constexpr std::size_t kMaxBuffer = 1 << 20;
    while (true) {
        std::vector<char> buffer(size);
        struct passwd entry{};
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < kMaxBuffer) {
            size *= 2;
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
        return fs::path(found->pw_dir);
    }
}

bool isReadable(const fs::path& path) { return ::access(path.c_str(), R_OK) == 0; }

// "<IPv4>.known_hosts": the address part, else nothing.
std::optional<std::string> fleetFileAddress(std::string_view name) {
    if (name.size() <= kKnownHostsSuffix.size() || !name.ends_with(kKnownHostsSuffix)) return std::nullopt;
    std::string address(name.substr(0, name.size() - kKnownHostsSuffix.size()));
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
    return address;
}

bool looksLikeKnownHostsFor(std::string_view content, const std::string& address) {
    if (!isValidUtf8(content)) return false;
    const std::string sshPrefix = address + " ssh-";
    const std::string ecdsaPrefix = address + " ecdsa-";
    bool sawSshKey = false;
    std::size_t start = 0;
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (line.starts_with(sshPrefix)) {
            sawSshKey = true;
        } else if (!line.starts_with("# ") && !line.starts_with(ecdsaPrefix)) {
            return false;
        }
    }
    return sawSshKey;
}

// The whole file when it is one the fleet copy accepts from this folder.
std::optional<std::string> readAcceptableFleetFile(int folder, const std::string& name, const std::string& address) {
    Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) return std::nullopt;
    struct stat status{};
    if (::fstat(file.get(), &status) != 0) return std::nullopt;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        status.st_size < 1 || status.st_size > static_cast<off_t>(kMaxFleetFileBytes))
        return std::nullopt;
    // One byte more than allowed: a file that grew after its status was read shows it.
    std::string content(kMaxFleetFileBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > kMaxFleetFileBytes) return std::nullopt;
    content.resize(filled);
    if (!looksLikeKnownHostsFor(content, address)) return std::nullopt;
    return content;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Written under a fresh name first, then linked under its own: a name that appears meanwhile is
// never replaced, and no half-written file ever carries it.
void placeCopy(int folder, const std::string& name, std::string_view content) {
    std::string temporary;
    try {
        temporary = makeUuid();
    } catch (const std::exception&) {
        return;
    }
    Descriptor out(::openat(folder, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return;
    bool written = writeAll(out.get(), content) && ::fchmod(out.get(), 0600) == 0;
    written = out.reset() && written;
    if (written) ::linkat(folder, temporary.c_str(), folder, name.c_str(), 0);
    ::unlinkat(folder, temporary.c_str(), 0);
}

std::vector<std::string> listEntries(int folder) {
    std::vector<std::string> names;
    int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return names;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return names;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

fs::path fleetFolder(const fs::path& home) { return home / ".copperfen" / "fleet-ssh"; }

// Only the trailing slash goes: ".." after a link is the kernel's to resolve, so a lexically
// shortened home could name another folder than the one the fleet is copied into.
std::string withoutTrailingSlash(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::string standardisedPath(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

void syncFleetKnownHosts(const fs::path& userHome, const fs::path& applicationHome) {
    const fs::path sourcePath = fleetFolder(userHome);
    Descriptor source(::open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid()) return;
    std::vector<std::string> names = listEntries(source.get());

    const fs::path destinationPath = fleetFolder(applicationHome);
    if (!paths::makePrivateDirectories(destinationPath)) return;
    Descriptor destination(::open(destinationPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!destination.valid()) return;

    for (const std::string& name : names) {
        auto address = fleetFileAddress(name);
        if (!address) continue;
        // An existing copy is never replaced, even a link or one that no longer matches.
        struct stat existing{};
        if (::fstatat(destination.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            continue;
        auto content = readAcceptableFleetFile(source.get(), name, *address);
        if (!content) continue;
        placeCopy(destination.get(), name, *content);
    }
}

ServiceEnvironmentInputs currentServiceEnvironmentInputs() {
    ServiceEnvironmentInputs inputs;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // The first of duplicate entries is the one getenv() and children see.
        inputs.base.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    inputs.userHome = passwordDatabaseHome();
    const char* home = std::getenv("HOME");
    if (home && *home)
        inputs.applicationHome = home;
    else
        inputs.applicationHome = inputs.userHome.value_or(fs::path("/"));
    return inputs;
}

ServiceEnvironment serviceEnvironment() { return serviceEnvironment(currentServiceEnvironmentInputs()); }

ServiceEnvironment serviceEnvironment(const ServiceEnvironmentInputs& inputs) {
    ServiceEnvironment environment = inputs.base;
    environment["HOME"] = withoutTrailingSlash(inputs.applicationHome);
    if (!inputs.userHome) return environment;
    const fs::path& userHome = *inputs.userHome;

    environment["SALTGROVE_OPENSSH_DIR"] = (userHome / ".ssh").string();
    // With neither file readable the variable is left as the application's environment has it:
    // every variable not set here is passed on unchanged.
    if (fs::path own = userHome / ".copperfen" / "simulation-ssh.conf"; isReadable(own))
        environment["SALTGROVE_SIMULATION_SSH_CONFIG"] = own.string();
    else if (fs::path ssh = userHome / ".ssh" / "config"; isReadable(ssh))
        environment["SALTGROVE_SIMULATION_SSH_CONFIG"] = ssh.string();

    if (standardisedPath(inputs.applicationHome) != standardisedPath(userHome))
        syncFleetKnownHosts(userHome, inputs.applicationHome);
    return environment;
}

}  // namespace quillstar
