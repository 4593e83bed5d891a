// Writes the demo animation (every chunk type the reader knows) to a file.
#include <cstdio>

#include "flic_builder.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: flic-mkfixture OUT.flc\n");
        return 2;
    }
    fx::Animation a = fx::demoAnimation();
    if (!fx::writeFile(argv[1], a.bytes())) {
        std::fprintf(stderr, "flic-mkfixture: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
