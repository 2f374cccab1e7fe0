// velmora: the desktop notes program.
#include "lib/run.h"

int main() {
    velmora::lib::run();
    return 0;
}
