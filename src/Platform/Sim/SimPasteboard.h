#pragma once
// A scripted clipboard: the test puts files and typed bytes on it; reads complete on the main
// loop's next turn, as a real clipboard's would.

#include <map>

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

    PasteboardFormats formats() const override {
        return {files_.has_value(), data_.contains(kPngType), data_.contains(kTiffType)};
    }
    void readFiles(std::function<void(std::vector<std::filesystem::path>)> done) override {
        ++reads_;
        MainLoop::main().post([done = std::move(done), files = files_.value_or(std::vector<std::filesystem::path>{})] {
            done(files);
        });
    }
    void readData(const std::string& mimeType, std::function<void(std::optional<std::string>)> done) override {
        ++reads_;
        std::optional<std::string> bytes;
        if (auto it = data_.find(mimeType); it != data_.end()) bytes = it->second;
        MainLoop::main().post([done = std::move(done), bytes = std::move(bytes)] { done(bytes); });
    }

private:
    std::optional<std::vector<std::filesystem::path>> files_;
    std::map<std::string, std::string> data_;
    int reads_ = 0;
};

}  // namespace quillstar
