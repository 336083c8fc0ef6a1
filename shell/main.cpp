// kelvra-ai: the desktop program.
#include "shell/desktop_app.h"

int main(int argc, char** argv) {
    return kelvra::shell::run(argc, argv);
}
