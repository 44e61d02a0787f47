// Reads a device binary that the collector dumped and says what it holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/utils.h"

// Checks one file's leading bytes and exits with 0 for an ELF object, 1 for an unreadable or other
// file, 2 for wrong usage.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OBJECT_FILE\n", argv[0]);
    return 2;
  }
  rtDevBinary_t* binary = vorkel::utils::ReadBinary(argv[1]);
  if (binary == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  // The length test keeps memcmp within a shorter binary; the literal is split because \x7fE would
  // read E as a hex digit.
  const bool elf = binary->length >= 4 && std::memcmp(binary->data,
                                                      "\x7f"
                                                      "ELF",
                                                      4) == 0;
  std::printf("read %llu bytes%s\n", static_cast<unsigned long long>(binary->length),
              elf ? ", an ELF object" : "");
  // Freed first, as the pointer is read from the struct deleted next.
  std::free(const_cast<void*>(binary->data));
  delete binary;
  return elf ? 0 : 1;
}
