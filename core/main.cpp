#include <cstdio>

#include "protocol/data_paths.h"

int main(int, char**) {
    auto prepared = kelvra::prepare_data_dirs();
    if (!prepared) {
        std::fprintf(stderr, "Kelvra AI Core error: %s\n", prepared.error().c_str());
        return 1;
    }
    return 0;
}
