/*
 * Works out, from an open descriptor of a program, which files and folders that program must be
 * able to read in order to start. The folders of its install prefix and of the library path come
 * first, then those found by walking the program and its libraries as a queue of ELF files. Each
 * file taken from the queue may add search folders, and the folders gathered so far decide where
 * its libraries are looked for and so what joins the queue. Reading is best effort: a malformed or
 * unreadable file adds less to the answer and raises no error.
 */
#include "executor/git_program.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "protocol/socket_io.h"

namespace kelvra {

namespace {

// Bounds on what a file may make us read: a program and its libraries
// stay far below them.
constexpr std::size_t kMaxObjects = 64;
// A file with more program headers than this is rejected as a whole, while a longer dynamic table
// is cut to its first kMaxDynamicEntries entries.
constexpr std::size_t kMaxProgramHeaders = 256;
constexpr std::size_t kMaxDynamicEntries = 4096;
constexpr std::size_t kMaxStringBytes = 4096;

// Short reads are continued, and reaching the end of the file before `size` bytes counts as
// failure. A size of zero succeeds without reading.
bool read_exactly(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A NUL-ended text at `offset`, at most `limit` bytes long.
std::optional<std::string> read_text(int fd, std::uint64_t offset, std::size_t limit) {
    std::string text(std::min(limit, kMaxStringBytes), '\0');
    ssize_t n = -1;
    do {
        n = ::pread(fd, text.data(), text.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    const std::size_t end = text.find('\0');
    // Without a NUL in the bytes read the text is dropped, not cut, since a shortened path would
    // name something else.
    if (end == std::string::npos) return std::nullopt;
    text.resize(end);
    return text;
}

struct ElfFacts {
    bool script = false;
    std::string interpreter;
    std::vector<std::string> needed;
    std::vector<std::string> runpath;  // DT_RUNPATH, else DT_RPATH, as written
};

// Every early return hands back what was gathered up to then, so an interpreter already found
// survives a missing string table.
ElfFacts read_elf(int fd) {
    ElfFacts facts;
    Elf64_Ehdr header{};
    char start[2] = {};
    // Two bytes are read ahead of the full header so that a script shorter than an ELF header is
    // still recognised.
    if (!read_exactly(fd, start, sizeof start, 0)) return facts;
    if (start[0] == '#' && start[1] == '!') {
        facts.script = true;
        return facts;
    }
    constexpr unsigned char kOwnOrder =
        std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    // The structures are read straight into memory with no conversion, so class, byte order and
    // entry size must match this build's own.
    if (!read_exactly(fd, &header, sizeof header, 0) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != kOwnOrder ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > kMaxProgramHeaders) {
        return facts;
    }
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!read_exactly(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff)) {
        return facts;
    }
    // Dynamic entries name strings by their address once loaded.
    const auto offset_of = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
        // With p_vaddr 0x2000, p_offset 0x1000 and p_filesz 0x500, address 0x2100 gives offset
        // 0x1100, while 0x2500 gives nothing because the file holds no byte for it. Comparing the
        // difference avoids an overflow in p_vaddr + p_filesz.
        for (const Elf64_Phdr& segment : segments) {
            if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
                address - segment.p_vaddr < segment.p_filesz) {
                return segment.p_offset + (address - segment.p_vaddr);
            }
        }
        return std::nullopt;
    };
    std::vector<Elf64_Dyn> dynamic;
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type == PT_INTERP) {
            if (auto text = read_text(fd, segment.p_offset, segment.p_filesz)) {
                facts.interpreter = *text;
            }
        } else if (segment.p_type == PT_DYNAMIC) {
            dynamic.resize(
                std::min<std::uint64_t>(segment.p_filesz / sizeof(Elf64_Dyn), kMaxDynamicEntries));
            if (!read_exactly(fd, dynamic.data(), dynamic.size() * sizeof(Elf64_Dyn),
                              segment.p_offset)) {
                dynamic.clear();
            }
        }
    }
    std::optional<std::uint64_t> strings;
    std::uint64_t strings_size = 0;
    // The string table is located in a pass of its own because entries that refer to it may come
    // before DT_STRTAB.
    for (const Elf64_Dyn& entry : dynamic) {
        if (entry.d_tag == DT_STRTAB) strings = offset_of(entry.d_un.d_ptr);
        if (entry.d_tag == DT_STRSZ) strings_size = entry.d_un.d_val;
    }
    if (!strings) return facts;
    std::string rpath;
    // Makes the order of the two tags irrelevant: a DT_RPATH seen first is overwritten, one seen
    // later is skipped.
    bool has_runpath = false;
    for (const Elf64_Dyn& entry : dynamic) {
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag != DT_NEEDED && entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) {
            continue;
        }
        // Also keeps the subtraction below from wrapping around.
        if (entry.d_un.d_val >= strings_size) continue;
        auto text = read_text(fd, *strings + entry.d_un.d_val, strings_size - entry.d_un.d_val);
        if (!text) continue;
        if (entry.d_tag == DT_NEEDED) {
            facts.needed.push_back(std::move(*text));
        } else if (entry.d_tag == DT_RUNPATH) {
            // The loader ignores DT_RPATH where DT_RUNPATH is present.
            facts.runpath = {std::move(*text)};
            has_runpath = true;
        } else if (!has_runpath) {
            facts.runpath = {std::move(*text)};
        }
    }
    return facts;
}

// The folder a file really lies in, by the kernel's name for it.
std::optional<std::string> folder_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link, target.data(), target.size());
    // A result that fills the buffer may have been truncated, and a target without a leading slash
    // is no path, as for a pipe.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target[0] != '/') {
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    const std::size_t slash = target.rfind('/');
    // A file directly under the root has its only slash at 0, where the substring would be empty.
    return slash == 0 ? std::string("/") : target.substr(0, slash);
}

// The search resumes after the inserted text, so a replacement that contains `from` cannot loop
// forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The absolute folders of a colon-separated search list; `origin` stands
// for $ORIGIN. Entries holding another substitution are left out: they name
// nothing this machine's loader takes for granted.
std::vector<std::string> search_folders(std::string_view list, const std::string& origin) {
    // With origin /opt/git/bin, the list "$ORIGIN/../lib:lib:/opt/$LIB" yields only
    // /opt/git/bin/../lib: the second entry is relative and the third keeps a `$`. The ".." stays
    // as written.
    std::vector<std::string> out;
    while (true) {
        const std::size_t colon = list.find(':');
        std::string entry(list.substr(0, colon));
        replace_all(entry, "${ORIGIN}", origin);
        replace_all(entry, "$ORIGIN", origin);
        if (entry.starts_with('/') && entry.find('$') == std::string::npos) {
            out.push_back(std::move(entry));
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return out;
}

// Keeps the first position of a value, which matters because folders are searched in list order.
void add_unique(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// An O_PATH descriptor cannot be read from, so the same file is opened anew through its /proc
// link. O_NONBLOCK keeps the open from waiting on a FIFO; the caller checks the file type
// afterwards.
UniqueFd open_readable(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return UniqueFd(::open(link, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

}  // namespace

// The prefix and library path folders are added before the program is opened, so they are returned
// even when it cannot be read.
GitProgramNeeds git_program_needs(int executable, const char* library_path) {
    GitProgramNeeds needs;
    const std::optional<std::string> folder = folder_of(executable);
    // The prefix's own git folders: its helpers, templates, messages and
    // system-wide settings.
    if (folder && folder->ends_with("/bin")) {
        // /opt/git/bin gives /opt/git. For /bin the prefix becomes "/" and the base empty, so the
        // joined paths start with one slash.
        std::string prefix = folder->substr(0, folder->size() - 4);
        if (prefix.empty()) prefix = "/";
        const std::string base = prefix == "/" ? "" : prefix;
        needs.folders = {base + "/libexec/git-core", base + "/share/git-core",
                         base + "/share/locale"};
        needs.files = {base + "/etc/gitconfig", base + "/etc/gitattributes"};
    }
    if (library_path) {
        for (std::string& entry : search_folders(library_path, "")) {
            add_unique(needs.folders, std::move(entry));
        }
    }
    UniqueFd program = open_readable(executable);
    if (program.get() < 0) return needs;
    struct stat st {};
    if (::fstat(program.get(), &st) != 0 || !S_ISREG(st.st_mode)) return needs;
    // The program, then each library found in a folder named so far,
    // breadth first: the loader finds the rest in the system's folders,
    // which the fence lets every git read.
    std::vector<std::pair<UniqueFd, std::string>> objects;
    // The string beside each descriptor is the folder that replaces $ORIGIN in that object's own
    // search lists.
    objects.emplace_back(std::move(program), folder.value_or(""));
    std::vector<std::string> looked_for;
    // Walked by index because the body appends to the vector, which may move its elements. The
    // bound limits how many objects are parsed.
    for (std::size_t next = 0; next < objects.size() && next < kMaxObjects; ++next) {
        const ElfFacts facts = read_elf(objects[next].first.get());
        // Only the program's interpreter is kept, as that is the one the kernel starts; a shared
        // library may carry one too.
        if (next == 0) {
            needs.script = facts.script;
            if (facts.interpreter.starts_with('/')) needs.loaders.push_back(facts.interpreter);
        }
        // Done before the lookup below, so that an object's own search folders count for the
        // libraries it needs.
        for (const std::string& list : facts.runpath) {
            for (std::string& entry : search_folders(list, objects[next].second)) {
                add_unique(needs.folders, std::move(entry));
            }
        }
        for (const std::string& name : facts.needed) {
            if (name.find('/') != std::string::npos ||
                std::find(looked_for.begin(), looked_for.end(), name) != looked_for.end()) {
                continue;
            }
            // Recorded before the search, so libraries that need each other, or share a
            // dependency, do not enter the queue twice.
            looked_for.push_back(name);
            for (const std::string& place : needs.folders) {
                UniqueFd library(
                    ::open((place + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
                struct stat library_st {};
                if (library.get() < 0 || ::fstat(library.get(), &library_st) != 0 ||
                    !S_ISREG(library_st.st_mode)) {
                    // A missing, unreadable or non-regular candidate moves the search to the next
                    // folder; the first regular file ends it.
                    continue;
                }
                // The folder is taken with links resolved, falling back to the one searched: a
                // link in /opt/git/lib to /opt/store/z/libz.so gives /opt/store/z.
                std::optional<std::string> where = folder_of(library.get());
                objects.emplace_back(std::move(library), where.value_or(place));
                break;
            }
        }
    }
    return needs;
}

}  // namespace kelvra
