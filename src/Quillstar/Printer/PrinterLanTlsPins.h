#pragma once
// Trust on first use for the printers' TLS certificates: per host, the SHA-256 of the leaf
// certificate (DER) of the first completed handshake, as 64 lower-case hexadecimal digits.
// Printers present self-signed certificates, so the first one seen is the one kept; a later
// handshake with another leaf is refused by the connection.
//
// The file is a JSON object host -> digest, mode 0600 in a 0700 folder, always replaced whole.
// A file that is missing, unreadable or not such an object holds no pins, and entries that are
// not a digest are skipped; the next record writes a clean file. Forgetting a printer is
// removing its entry (or the file). Read on every call, so such an edit counts at once.
// Hosts and digests are never logged. Main thread only.

#include <filesystem>
#include <optional>
#include <string>

namespace quillstar {

class PrinterLanTlsPins {
public:
    static constexpr const char* kFileName = "printer-lan-tls-pins.json";
    // Larger files are not read: no pins.
    static constexpr std::size_t kMaxFileBytes = 1024 * 1024;

    // kFileName in the application data folder.
    static std::filesystem::path defaultFile();
    explicit PrinterLanTlsPins(std::filesystem::path file);

    // The digest pinned for `host`, if any.
    std::optional<std::string> pin(const std::string& host) const;
    // Pins `sha256Hex` for `host` unless the host has a pin already (the first one stays). True
    // when the host's pin is `sha256Hex` afterwards. A file that cannot be written leaves the pin
    // unrecorded (logged) and still answers true: no other pin stands against it. A digest that
    // is not 64 lower-case hexadecimal digits, or an empty host, answers false.
    bool record(const std::string& host, const std::string& sha256Hex);

    const std::filesystem::path& file() const { return file_; }

    static bool isDigest(const std::string& text);

private:
    std::filesystem::path file_;
};

}  // namespace quillstar
