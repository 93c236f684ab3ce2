/*
 * Ties each stage to its log text through one table, scanned forwards by rawValue and backwards by
 * nativeFileStageFromRawValue, so a round trip returns the stage it began with. The user's
 * sentence comes from a separate switch.
 */
#include "Quillstar/Staging/NativeFileStage.h"

#include <array>
#include <utility>

namespace quillstar {

namespace {
// Keep the count equal to the entries: a larger one adds zero-filled pairs, and empty text would
// then parse as sourceOpen.
constexpr std::array<std::pair<NativeFileStage, std::string_view>, 10> kRawValues{{
    {NativeFileStage::sourceOpen, "source_open"},
    {NativeFileStage::sourceStat, "source_stat"},
    {NativeFileStage::destinationCreate, "destination_create"},
    {NativeFileStage::destinationMode, "destination_mode"},
    {NativeFileStage::read, "read"},
    {NativeFileStage::write, "write"},
    {NativeFileStage::verify, "verify"},
    {NativeFileStage::close, "close"},
    {NativeFileStage::cancelled, "cancelled"},
    {NativeFileStage::registration, "register"},
}};
}  // namespace

std::string_view rawValue(NativeFileStage stage) {
    for (const auto& [s, raw] : kRawValues)
        if (s == stage) return raw;
    return {};
}

std::optional<NativeFileStage> nativeFileStageFromRawValue(std::string_view raw) {
    for (const auto& [s, r] : kRawValues)
        if (r == raw) return s;
    return std::nullopt;
}

// Several stages share a sentence, so the text cannot be turned back into a stage. Without a
// default label the compiler can warn about an enumerator that was forgotten.
std::string_view userText(NativeFileStage stage) {
    switch (stage) {
    case NativeFileStage::sourceOpen:
    case NativeFileStage::read:
        return "原文件读取失败，请确认已下载并允许访问";
    case NativeFileStage::sourceStat:
        return "请选择普通文件，文件夹请压缩后上传";
    case NativeFileStage::destinationCreate:
    case NativeFileStage::destinationMode:
    case NativeFileStage::write:
    case NativeFileStage::close:
        return "临时保存文件失败，请稍后重试";
    case NativeFileStage::verify:
        return "文件在接收期间发生变化，请下载完成后重试";
    case NativeFileStage::cancelled:
    case NativeFileStage::registration:
        return "接收已取消，请在当前对话重新添加文件";
    }
    return {};
}

}  // namespace quillstar
