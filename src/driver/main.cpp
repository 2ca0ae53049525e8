// Entry point of the quarnel executable.
#include "common/common.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
    quarnel::IgnoreBrokenPipes();
    return quarnel::RunQuarnel(argc, argv);
}
