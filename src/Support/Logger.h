#pragma once
// The unified log: a subsystem and a category per logger, three levels, and values that are
// private unless the format marks them public. Placeholders follow the system's own format
// texts: "%{public}s" and "%{private}s" ("%s" counts as private). Private values are written
// as "<private>" unless revealing is switched on for debugging.
//
//   Logger log("cn.ostrovan.app", "LocalWebServer");
//   log.info("本地服务已启动: %{public}s", {url});

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillstar {

enum class LogLevel { Debug, Info, Default, Error };

struct LogLine {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;  // formatted, private values already redacted or revealed
};

class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void debug(std::string_view format, std::initializer_list<std::string_view> args = {}) const;
    void info(std::string_view format, std::initializer_list<std::string_view> args = {}) const;
    void notice(std::string_view format, std::initializer_list<std::string_view> args = {}) const;  // "default"
    void error(std::string_view format, std::initializer_list<std::string_view> args = {}) const;
    void log(LogLevel level, std::string_view format, std::initializer_list<std::string_view> args) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    static std::string format(std::string_view format, std::initializer_list<std::string_view> args, bool revealPrivate);

    // Where lines go; the default writes to journald when built with it, else to stderr.
    using Sink = std::function<void(const LogLine&)>;
    static void setSink(Sink sink);
    static void resetSink();
    static void setRevealPrivate(bool reveal);

private:
    std::string subsystem_;
    std::string category_;
};

// Collects every line logged while it lives (tests).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogLine> lines() const;
    std::size_t count(std::string_view message) const;
    bool contains(std::string_view fragment) const;

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace quillstar
