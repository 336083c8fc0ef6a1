// Stands in for `git` in the Core's tests where a read must still be running
// while the test changes the Core's state. It is a program of its own, not a
// script: the Core's git child may start nothing but the program it names.
// Placed as <folder>/bin/git, it answers what the Core asks before a read as
// a repository at "$GIT_WORK_TREE/.git" would: for `config --file <f>
// --list`, the file's settings as `-z` lists them ("<key>\n<value>\0"; for
// files of plain `[section]`, `[section "sub"]` and `key = value` lines),
// that folder twice for `rev-parse`. Any other command (the read itself),
// and `config` too while <folder>/gate-config exists, writes its process id
// to <folder>/git-started, waits until <folder>/git-go exists (it may only
// look whether they do: the child reads nothing outside the workspace),
// then prints "## main\n?? late.txt\n" (the settings for `config`) and ends
// with status 0. Each held `config` adds a line to <folder>/config-runs
// first.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void list_settings(const char* file) {
    if (file == nullptr) return;
    std::ifstream in(file);
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const std::string inside = line.substr(1, line.find(']') - 1);
            const std::size_t quote = inside.find('"');
            section = quote == std::string::npos
                          ? lower(trimmed(inside))
                          : lower(trimmed(inside.substr(0, quote))) + "." +
                                inside.substr(quote + 1, inside.rfind('"') - quote - 1);
            continue;
        }
        const std::size_t equals = line.find('=');
        const std::string key = lower(trimmed(line.substr(0, equals)));
        const std::string value =
            equals == std::string::npos ? "" : trimmed(line.substr(equals + 1));
        std::cout << section << "." << key << "\n" << value << '\0';
    }
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    bool config = false;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) file = argv[i + 1];
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "config") == 0) {
            if (!fs::exists(folder / "gate-config")) {
                list_settings(file);
                return 0;
            }
            config = true;
            std::ofstream(folder / "config-runs", std::ios::app) << "config\n";
            break;
        }
        if (std::strcmp(argv[i], "rev-parse") == 0) {
            const char* work_tree = std::getenv("GIT_WORK_TREE");
            if (!work_tree) return 1;
            std::cout << work_tree << "/.git\n" << work_tree << "/.git\n";
            return 0;
        }
    }
    {
        std::ofstream(folder / "git-started.next") << ::getpid() << "\n";
        fs::rename(folder / "git-started.next", folder / "git-started");
    }
    // Far longer than any test waits before it opens the gate: only a test
    // that never does reaches it (and the Core's own time limit ends this
    // before).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!fs::exists(folder / "git-go") && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (config) {
        list_settings(file);
    } else {
        std::cout << "## main\n?? late.txt\n";
    }
    return 0;
}
