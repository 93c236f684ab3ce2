#pragma once
// What every part of the LAN printer bridge shares: the printer families, the two error types the
// page sees as fixed texts, the once-flag that lets one of several racing callbacks resume a
// wait, and the serial queue on which every printer connection lives.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Error.h"

namespace quillstar {

namespace net {
class IoQueue;
}

// The printer family, as the page names it (exact case).
enum class PrinterLanProtocol { anycubic, elegooCC2 };
std::optional<PrinterLanProtocol> printerLanProtocolFromRaw(std::string_view raw);
const char* rawValue(PrinterLanProtocol protocol);

// Printer work that did not complete. Every kind reads the same to the page.
class PrinterLanError final : public Error {
public:
    enum class Kind { stopped, invalid, network, response, file };
    static constexpr const char* kText = "打印机连接或文件操作未完成，请检查局域网后重试";

    explicit PrinterLanError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string description() const override { return kText; }
    bool operator==(const PrinterLanError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// Access-code work that did not complete.
class PrinterLanCredentialError final : public Error {
public:
    enum class Kind { invalid, unavailable };
    static constexpr const char* kText = "打印机访问码存储暂不可用，请重试";

    explicit PrinterLanCredentialError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string description() const override { return kText; }
    bool operator==(const PrinterLanCredentialError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// Exactly one of several callbacks that race to resume one wait gets to. Any thread.
class PrinterLanOnce {
public:
    // True for the first claim only.
    bool claim();

private:
    std::mutex lock_;
    bool used_ = false;
};

// The one serial queue of the printer subsystem ("printer-lan"): its connections, listeners,
// time-outs and stop operations run there. Made on first use, kept for the life of the process.
// Any thread.
net::IoQueue& printerLanQueue();

}  // namespace quillstar
