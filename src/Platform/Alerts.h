#pragma once
// Application-modal alerts.

#include <functional>
#include <string>
#include <vector>

namespace quillstar {

struct AlertSpec {
    enum class Style { Informational, Warning, Critical };
    Style style = Style::Warning;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // first button first
};

// Response codes as the system numbers them: the first button is 1000, the second 1001, ...
constexpr int kAlertFirstButtonReturn = 1000;
// Ended without a button (closed, escaped, dismissed).
constexpr int kAlertDismissed = -1;

class Alerts {
public:
    virtual ~Alerts() = default;
    // Shows the alert application-modally (not as a sheet); `done` gets the response code.
    virtual void runModal(const AlertSpec& alert, std::function<void(int response)> done) = 0;
};

}  // namespace quillstar
