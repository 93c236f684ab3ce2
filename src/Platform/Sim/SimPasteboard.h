#pragma once
// A scripted clipboard: the test puts files and typed bytes on it; reads complete on the main
// loop's next turn, as a real clipboard's would, and a read cancelled before then reports the
// cancellation.

#include <map>
#include <memory>

#include "Platform/Pasteboard.h"
#include "Support/MainLoop.h"

namespace quillstar {

class SimPasteboard final : public Pasteboard {
public:
    // A file list (offered even when empty, like a list of only remote URIs).
    void setFiles(std::vector<std::filesystem::path> files) { files_ = std::move(files); }
    // Bytes under a MIME type ("text/plain", "image/png", ...).
    void setData(const std::string& mimeType, std::string bytes) { data_[mimeType] = std::move(bytes); }
    void clear() {
        files_.reset();
        data_.clear();
    }
    int reads() const { return reads_; }
    // Reads cancelled before they completed.
    int cancelledReads() const { return *cancelledReads_; }

    PasteboardFormats formats() const override {
        return {files_.has_value(), data_.contains(kPngType), data_.contains(kTiffType)};
    }
    CancelRead readFiles(std::function<void(std::vector<std::filesystem::path>)> done) override {
        auto read = start();
        MainLoop::main().post([read, done = std::move(done), files = files_.value_or(std::vector<std::filesystem::path>{})] {
            read->completed = true;
            done(read->cancelled ? std::vector<std::filesystem::path>{} : files);
        });
        return cancelOf(read);
    }
    CancelRead readData(const std::string& mimeType, std::size_t maxBytes,
                        std::function<void(Expected<std::string, PasteboardReadError>)> done) override {
        auto read = start();
        std::optional<std::string> bytes;
        if (auto it = data_.find(mimeType); it != data_.end()) bytes = it->second;
        MainLoop::main().post([read, maxBytes, done = std::move(done), bytes = std::move(bytes)] {
            read->completed = true;
            if (read->cancelled) return done(makeUnexpected(PasteboardReadError::Cancelled));
            if (!bytes) return done(makeUnexpected(PasteboardReadError::Unavailable));
            if (bytes->size() > maxBytes) return done(makeUnexpected(PasteboardReadError::TooLarge));
            done(*bytes);
        });
        return cancelOf(read);
    }

private:
    struct Read {
        bool cancelled = false;
        bool completed = false;
    };
    std::shared_ptr<Read> start() {
        ++reads_;
        return std::make_shared<Read>();
    }
    CancelRead cancelOf(const std::shared_ptr<Read>& read) {
        return [read, count = cancelledReads_] {
            if (read->cancelled || read->completed) return;
            read->cancelled = true;
            ++*count;
        };
    }

    std::optional<std::vector<std::filesystem::path>> files_;
    std::map<std::string, std::string> data_;
    int reads_ = 0;
    std::shared_ptr<int> cancelledReads_ = std::make_shared<int>(0);
};

}  // namespace quillstar
