// Stands in for `git` where git reads a pipe, in the tests of the git run.
// A program of its own, not a script: the git child may start nothing but
// the program it names. It writes its process id to ./reader-started in its
// working folder, then reads a pipe until its other end closes, and prints
// "read\n". With `report`, the other end is held by a child of its own until
// ./go exists, as git waits for the report of a program it starts. With
// `alone`, it holds the other end itself, and no one will ever write.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const bool report = argc > 1 && std::strcmp(argv[1], "report") == 0;
    int ends[2];
    if (::pipe(ends) != 0) return 1;
    if (report) {
        const pid_t child = ::fork();
        if (child < 0) return 1;
        if (child == 0) {
            ::close(ends[0]);
            // Far longer than any test holds it.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
            while (!fs::exists("go") && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::_exit(0);
        }
        ::close(ends[1]);
    }
    {
        std::ofstream("reader-started.next") << ::getpid() << "\n";
        fs::rename("reader-started.next", "reader-started");
    }
    char byte;
    while (::read(ends[0], &byte, 1) > 0) {
    }
    if (report) ::wait(nullptr);
    std::cout << "read\n";
    return 0;
}
