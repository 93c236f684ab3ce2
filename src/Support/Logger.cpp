/*
 * Formats log lines, masks private values and hands each line to one sink shared by the whole
 * process. Logger::log builds the text first and then calls the sink under g_sinkMutex, so sinks
 * run one at a time, and a sink must not log or change the sink itself, or it would lock that
 * mutex twice. The default sink writes to the journal where that is built in, otherwise to stderr.
 * LogCapture installs itself as the sink for its lifetime and collects the lines.
 */
#include "Support/Logger.h"

#include <atomic>
#include <cstdio>
#include <memory>

#ifdef QUILLSTAR_HAVE_JOURNAL
#include <syslog.h>
#include <systemd/sd-journal.h>
#endif

namespace quillstar {

namespace {

std::atomic<bool> g_reveal{false};
std::mutex g_sinkMutex;

void defaultSink(const LogLine& line) {
#ifdef QUILLSTAR_HAVE_JOURNAL
    // Setting the variable to any value, even an empty one, sends the lines to stderr.
    if (!std::getenv("QUILLSTAR_LOG_STDERR")) {
        int priority = LOG_NOTICE;
        switch (line.level) {
        case LogLevel::Debug: priority = LOG_DEBUG; break;
        case LogLevel::Info: priority = LOG_INFO; break;
        case LogLevel::Default: priority = LOG_NOTICE; break;
        case LogLevel::Error: priority = LOG_ERR; break;
        }
        // The null ends the argument list. A negative result means the journal did not take the
        // line, which then falls through to stderr.
        if (sd_journal_send("MESSAGE=%s", line.message.c_str(), "PRIORITY=%i", priority,
                            "QUILLSTAR_SUBSYSTEM=%s", line.subsystem.c_str(), "QUILLSTAR_CATEGORY=%s",
                            line.category.c_str(), nullptr) >= 0) {
            return;
        }
    }
#endif
    // Indexed by the numeric value of the level, so the order must match the enumerators of
    // LogLevel.
    static const char* names[] = {"debug", "info", "default", "error"};
    std::fprintf(stderr, "[%s] %s %s: %s\n", names[static_cast<int>(line.level)], line.subsystem.c_str(),
                 line.category.c_str(), line.message.c_str());
}

// A local static is built on first use, so logging works even while other globals are being
// initialised. Callers hold g_sinkMutex while they use the reference.
Logger::Sink& sink() {
    static Logger::Sink s = defaultSink;
    return s;
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

// Takes the arguments in order, one per placeholder. "%{public}s: %d of %s" with "sync", "3" and
// "home" gives "sync: 3 of <private>". Surplus arguments are ignored.
std::string Logger::format(std::string_view fmt, std::initializer_list<std::string_view> args, bool revealPrivate) {
    std::string out;
    auto arg = args.begin();
    std::size_t i = 0;
    while (i < fmt.size()) {
        if (fmt[i] != '%') {
            out += fmt[i++];
            continue;
        }
        if (fmt.substr(i, 2) == "%%") {
            out += '%';
            i += 2;
            continue;
        }
        std::string_view decoration;
        std::size_t end = i + 1;
        if (end < fmt.size() && fmt[end] == '{') {
            auto close = fmt.find('}', end);
            // A brace that is never closed is no placeholder: the rest of the format is copied as
            // it stands and no argument is used.
            if (close == std::string_view::npos) {
                out += fmt.substr(i);
                break;
            }
            decoration = fmt.substr(end + 1, close - end - 1);
            end = close + 1;
        }
        // Conversion characters: s, d, u, ld, lld, f, @. Numbers and Booleans ("%{bool}d", given
        // as "true"/"false") are public unless marked private; texts only when marked public.
        while (end < fmt.size() && fmt[end] == 'l') ++end;
        // Values arrive as text, so this character only decides the masking. A lone % at the end
        // counts as s, the stricter case, and still uses up an argument.
        char conversion = end < fmt.size() ? fmt[end] : 's';
        if (end < fmt.size()) ++end;
        bool isText = conversion == 's' || conversion == '@';
        bool isPublic = decoration == "public" || (!isText && decoration != "private");
        // A missing argument becomes "(null)" and is masked like a real one.
        std::string_view value = arg != args.end() ? *arg++ : std::string_view("(null)");
        if (isPublic || revealPrivate) out += value;
        else out += "<private>";
        i = end;
    }
    return out;
}

void Logger::log(LogLevel level, std::string_view fmt, std::initializer_list<std::string_view> args) const {
    // Formatting happens before the lock, so threads wait for each other only during the sink
    // call.
    LogLine line{level, subsystem_, category_, format(fmt, args, g_reveal.load())};
    std::lock_guard lock(g_sinkMutex);
    sink()(line);
}

void Logger::debug(std::string_view f, std::initializer_list<std::string_view> a) const { log(LogLevel::Debug, f, a); }
void Logger::info(std::string_view f, std::initializer_list<std::string_view> a) const { log(LogLevel::Info, f, a); }
void Logger::notice(std::string_view f, std::initializer_list<std::string_view> a) const { log(LogLevel::Default, f, a); }
void Logger::error(std::string_view f, std::initializer_list<std::string_view> a) const { log(LogLevel::Error, f, a); }

void Logger::setSink(Sink s) {
    std::lock_guard lock(g_sinkMutex);
    // An empty function would throw when called, so it is replaced by the default sink; resetSink
    // relies on this.
    sink() = s ? std::move(s) : Sink(defaultSink);
}

void Logger::resetSink() { setSink(nullptr); }

void Logger::setRevealPrivate(bool reveal) { g_reveal.store(reveal); }

LogCapture::LogCapture() {
    // The sink holds `this`, so the object must stay at its address while installed. Its own mutex
    // is needed because lines() and the searches may run while another thread logs.
    Logger::setSink([this](const LogLine& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}

// resetSink waits for g_sinkMutex, so a running sink call finishes before the members are
// destroyed. It restores the default sink, not the one that was set before the capture.
LogCapture::~LogCapture() { Logger::resetSink(); }

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t LogCapture::count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Compares the whole formatted message, masks included, whereas contains() accepts a fragment.
    for (auto& l : lines_)
        if (l.message == message) ++n;
    return n;
}

bool LogCapture::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (auto& l : lines_)
        if (l.message.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace quillstar
