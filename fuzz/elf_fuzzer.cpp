// Feeds arbitrary bytes to the device binary reader as the kernel registry would: a zeroed
// record with the image's length, then the section headers and the kernel array released.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "elf/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's length: the reader takes a writable image, and any read past
  // its end lands outside the block.
  std::unique_ptr<char[]> image(new char[size == 0 ? 1 : size]);
  if (size != 0) {
    std::memcpy(image.get(), data, size);
  }
  vorkel::elf::rtElfData elf_data{};
  elf_data.size = size;
  std::unique_ptr<vorkel::elf::KernelEntry[]> kernels(
      vorkel::elf::ProcessObject(image.get(), &elf_data));
  delete[] elf_data.section_headers;
  if (kernels != nullptr) {
    // Touch every entry, so that an array shorter than its count is caught.
    volatile uint32_t sum = 0;
    for (uint32_t i = 0; i < elf_data.function_symbol_count; ++i) {
      sum = sum + kernels[i].value + static_cast<unsigned char>(kernels[i].name[0]);
    }
    if (elf_data.kernel_num > elf_data.function_symbol_count) {
      __builtin_trap();
    }
  }
  if (elf_data.soname != nullptr &&
      (elf_data.soname < image.get() || elf_data.soname >= image.get() + size)) {
    __builtin_trap();
  }
  return 0;
}
