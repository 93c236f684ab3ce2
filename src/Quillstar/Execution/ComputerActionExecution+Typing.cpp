// Text typed as key events into the focused input of the frontmost target window.

#include "Quillstar/Execution/ComputerActionExecution.h"

namespace quillstar {

}  // namespace quillstar
