/*
 * Converts printer family names to the enum and back, and supplies the one-time claim and the
 * serial queue that printer connections share.
 */
#include "Quillstar/Printer/PrinterLanTypes.h"

#include "Support/Net/IoQueue.h"

namespace quillstar {

namespace {

constexpr const char* kAnycubic = "anycubic";
constexpr const char* kElegooCC2 = "elegoo-cc2";

}  // namespace

// Compares the whole text, case included: "Anycubic" gives none.
std::optional<PrinterLanProtocol> printerLanProtocolFromRaw(std::string_view raw) {
    if (raw == kAnycubic) return PrinterLanProtocol::anycubic;
    if (raw == kElegooCC2) return PrinterLanProtocol::elegooCC2;
    return std::nullopt;
}

const char* rawValue(PrinterLanProtocol protocol) {
    switch (protocol) {
        case PrinterLanProtocol::anycubic:
            return kAnycubic;
        case PrinterLanProtocol::elegooCC2:
            return kElegooCC2;
    }
    // Reached only by a value outside the enumerators; the result is never null.
    return kAnycubic;
}

bool PrinterLanOnce::claim() {
    // Makes the test and the set one step, so two threads cannot both see used_ as false.
    std::lock_guard lock(lock_);
    if (used_) return false;
    used_ = true;
    return true;
}

net::IoQueue& printerLanQueue() {
    // Never destroyed: connections may still post to it while the process exits.
    static net::IoQueue* queue = new net::IoQueue("printer-lan");
    return *queue;
}

}  // namespace quillstar
