/*
 * Answers from the environment and the file system whether a tool can be run and whether its
 * absence should fail a test.
 */
#include "TestSupport/Requirements.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace quillstar::test {

namespace {

// The value must match exactly: CI=1 does not make a run strict.
bool isSet(const char* name, std::string_view value) {
    const char* v = std::getenv(name);
    return v && v == value;
}

// Folders can carry the execute permission as well, hence the regular-file check.
bool isExecutableFile(const std::string& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool strictRequirements() { return isSet("QUILLSTAR_STRICT_TESTS", "1") || isSet("CI", "true"); }

bool haveTool(const std::string& name) {
    if (name.find('/') != std::string::npos) return isExecutableFile(name);
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (true) {
        auto colon = rest.find(':');
        // At the last entry colon is npos and substr takes all that remains. A PATH of ":/bin"
        // tries ./node, then /bin/node.
        std::string candidate(rest.substr(0, colon));
        if (candidate.empty()) candidate.push_back('.');  // an empty entry means the current folder
        candidate += '/';
        candidate += name;
        if (isExecutableFile(candidate)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace quillstar::test
