// The drag, the foreground keys and their chords, and the watch over every held gesture.

#include "Quillstar/Execution/ComputerActionExecution.h"

namespace quillstar {

namespace {
ComputerControlError unbuilt() { return ComputerControlError("不支持的电脑操作", "EXECUTION_FAILED"); }
}  // namespace

Task<void> ComputerActionExecution::drag() { throw unbuilt(); co_return; }
Task<void> ComputerActionExecution::pressKeys(double) { throw unbuilt(); co_return; }
Task<void> ComputerActionExecution::pressKeyChord(const std::vector<std::string>&, double) { throw unbuilt(); co_return; }
Task<void> ComputerActionExecution::watchWindowDuringHold(double) { throw unbuilt(); co_return; }
ComputerActionExecution::KeyChord ComputerActionExecution::keyChord(const std::vector<std::string>&, DesktopInput&) { throw unbuilt(); }

}  // namespace quillstar
