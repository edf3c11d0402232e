#include "cli.h"

#include <cstdio>

namespace hemlat::app {

int main_entry(int, char**) {
  std::fputs("Error: usage: hemlat serve | ask | models (see --help)\n", stderr);
  return 1;
}

}  // namespace hemlat::app
