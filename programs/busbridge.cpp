#include <iostream>

// Entry point of busbridge. The subsystems it assembles are not built yet; until
// they are, the program says so and exits cleanly.
int main(int /*argc*/, char** /*argv*/)
{
  std::cerr << "busbridge: not assembled yet; nothing to run" << std::endl;
  return 0;
}
