// velmora: the desktop notes program.
#include "lib/run.h"
#include "state/runtime.h"

int main() {
    velmora::state::tune_allocator();
    velmora::lib::run();
    return 0;
}
