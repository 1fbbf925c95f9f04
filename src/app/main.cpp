// Program entry: hands over to the shell's run function.
#include "app/run.h"

int main(int argc, char** argv) { return qf::app::run(argc, argv); }
