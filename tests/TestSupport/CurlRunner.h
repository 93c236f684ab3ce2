#pragma once
// Runs the real curl binary against a local server and collects what it printed.

#include <string>
#include <vector>

namespace quillstar::test {

struct CurlResult {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// `args` follow "curl -sS --max-time 10"; the call blocks until curl ends.
CurlResult runCurl(const std::vector<std::string>& args);

}  // namespace quillstar::test
