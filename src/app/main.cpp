// Program entry: hands over to the shell's run function.
#include <fmt/format.h>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  fmt::print("Quillfern 0.1.0\n");
  return 0;
}
