/*
 * Picks the user's sentence for a file error by domain first, then by code, because one integer
 * can mean different things in the two domains.
 */
#include "Quillstar/Staging/NativeFileError.h"

#include <cerrno>

namespace quillstar {

std::string NativeFileError::description() const {
    if (domain_ == Domain::cocoa) {
        switch (code_) {
        case kNoPermission: return "没有权限读取该文件";
        case kCorruptFile: return "文件已损坏或格式不受支持";
        case kInvalidFileName: return "文件名无效";
        case kFileExists: return "文件已存在";
        case kUserCancelled: return "操作已取消";
        // Codes without a case land here with their number: kReadUnknown, for example, gives the
        // sentence with 256.
        default: return "文件操作失败（错误码 " + std::to_string(code_) + "）";
        }
    }
    switch (code_) {
    case ENOENT: return "文件或文件夹不存在";
    case EACCES:
    case EPERM: return "没有权限访问文件";
    case ENOSPC:
    case EDQUOT: return "磁盘空间不足";
    case EROFS: return "磁盘为只读";
    case EEXIST: return "文件已存在";
    case ENAMETOOLONG: return "文件名过长";
    case EIO: return "读写文件时出错";
    default: return "文件操作失败（错误码 " + std::to_string(code_) + "）";
    }
}

}  // namespace quillstar
