#pragma once
// What the git program itself needs to read before it can run, wherever it
// is installed: the read fence (see git_spawn.h) lets the child read the
// system's folders, and a git from elsewhere (a package manager's store, a
// prefix under /opt or the owner's home) takes its loader, libraries and
// helpers from beside itself.
//
// Learned from the program's own file: its ELF interpreter (PT_INTERP), the
// library folders it and the libraries found there name (DT_RUNPATH,
// DT_RPATH, with $ORIGIN expanded), the Core's LD_LIBRARY_PATH entries, and
// the git folders of its own prefix (<prefix> of <prefix>/bin/git). A
// program that starts with `#!` is a script: it needs an interpreter, which
// the exec fence will not start.

#include <string>
#include <vector>

namespace kelvra {

struct GitProgramNeeds {
    bool script = false;               // starts with "#!"
    std::vector<std::string> loaders;  // files the kernel executes (read and execute)
    std::vector<std::string> folders;  // folders read beneath
    std::vector<std::string> files;    // files read alone
};

// What the program open at `executable` (any descriptor of it, O_PATH
// will do) needs, given the Core's `library_path` (LD_LIBRARY_PATH, or
// null). Nothing beyond the prefix's folders for a file that cannot be read
// or is no 64-bit ELF file of this machine's byte order.
[[nodiscard]] GitProgramNeeds git_program_needs(int executable, const char* library_path);

}  // namespace kelvra
