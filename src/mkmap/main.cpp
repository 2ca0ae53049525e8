// Entry point of the quarnel-mkmap executable.
#include "mkmap/mkmap.h"

int main(int argc, char** argv) {
    return quarnel::mkmap::RunMakeMap(argc, argv);
}
