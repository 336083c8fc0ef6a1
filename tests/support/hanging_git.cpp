// Stands in for `git` in the Core's tests where git must hang. It is a
// program of its own, not a script: the Core's git child may start nothing
// but the program it names. Placed as <folder>/bin/git, it writes its open
// descriptors ("<n> -> <target>" lines) to <folder>/git-fds, then writes
// its process id to <folder>/git-started, starts a child of its own and
// waits forever. Its descriptors are found one number at a time: the git
// child may not list folders outside the workspace, /proc among them.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

int main() {
    namespace fs = std::filesystem;
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    {
        std::ofstream out(folder / "git-fds");
        for (int fd = 0; fd < 65536; ++fd) {
            if (::fcntl(fd, F_GETFD) == -1) continue;
            std::error_code unreadable;
            out << fd << " -> "
                << fs::read_symlink("/proc/self/fd/" + std::to_string(fd), unreadable).string()
                << "\n";
        }
    }
    {
        // Written whole under another name first: whoever sees the file
        // sees the number.
        std::ofstream(folder / "git-started.next") << ::getpid() << "\n";
        fs::rename(folder / "git-started.next", folder / "git-started");
    }
    if (::fork() == 0) {
        for (;;) ::pause();
    }
    for (;;) ::pause();
}
