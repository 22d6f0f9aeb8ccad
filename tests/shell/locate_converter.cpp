// Prints the converter path the export finds for the program at argv[1] (the export's own lookup),
// or its error on standard error with code 1.
#include <cstdio>
#include <filesystem>

#include "export/converter.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROGRAM\n", argv[0]);
    return 2;
  }
  auto found = qo::locate_converter(std::filesystem::path(argv[1]));
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().c_str());
    return 1;
  }
  std::printf("%s\n", found->c_str());
  return 0;
}
