/*
 * Starts xclip as a child process that serves a file as the clipboard's content, and ends it in
 * the destructor. The -quiet flag keeps xclip in the foreground, so pid_ is the selection's owner
 * itself.
 */
#include "TestSupport/ClipboardOwner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace quillstar::test {

ClipboardOwner::ClipboardOwner(const std::string& target, const std::filesystem::path& file) {
    std::vector<std::string> args = {"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Success means only that the process exists; it may take the clipboard a moment later. With
    // pid_ at -1 the destructor has nothing to end.
    if (::posix_spawnp(&pid_, "xclip", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ClipboardOwner::~ClipboardOwner() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace quillstar::test
