#include "elf/elf.h"

namespace vorkel::elf {

KernelEntry* ProcessObject(char* image, rtElfData* elf_data) {
  (void)image;
  (void)elf_data;
  return nullptr;
}

KernelEntry* GetKernels(rtElfData* elf_data) {
  (void)elf_data;
  return nullptr;
}

std::unique_ptr<Elf_Internal_Sym[]> Get64bitElfSymbols(const rtElfData* elf_data,
                                                       const Elf_Internal_Shdr* section,
                                                       unsigned long* count) {
  (void)elf_data;
  (void)section;
  (void)count;
  return nullptr;
}

unsigned int ReturnIntStubElf(unsigned int value) {
  return value;
}

}  // namespace vorkel::elf
