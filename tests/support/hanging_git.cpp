// Stands in for `git` in the Core's tests where git must hang. It is a
// program of its own, not a script: the Core's git child may start nothing
// but the program it names. Placed as <folder>/bin/git, it writes its open
// descriptors ("<n> -> <target>" lines) to <folder>/git-fds, then creates
// <folder>/git-started, starts a child of its own and waits forever.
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
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
            std::error_code unreadable;
            out << entry.path().filename().string() << " -> "
                << fs::read_symlink(entry.path(), unreadable).string() << "\n";
        }
    }
    std::ofstream(folder / "git-started").close();
    if (::fork() == 0) {
        for (;;) ::pause();
    }
    for (;;) ::pause();
}
