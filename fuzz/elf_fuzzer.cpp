// Feeds arbitrary bytes to the device binary reader both ways it is used: to the core's
// ReadKernelNames, as the kernel registry calls it, and to the exported ProcessObject, as other
// code in the process may (a zeroed record with the image's length, then the section headers and
// the kernel array released). Any disagreement between the two is a finding too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "elf/elf.h"
#include "elf/elf_reader.h"

namespace {

// The names ProcessObject listed are the core's, in the same order; the core read the image
// exactly when ProcessObject returned an array.
bool Agree(const vorkel::elf::KernelNames& core, const vorkel::elf::KernelEntry* kernels,
           const vorkel::elf::rtElfData& elf_data) {
  if ((core.status == vorkel::elf::ReadStatus::kRead) != (kernels != nullptr)) {
    return false;
  }
  const size_t listed = kernels == nullptr ? 0 : elf_data.kernel_num;
  if (core.names.size() != listed) {
    return false;
  }
  for (size_t i = 0; i < listed; ++i) {
    if (core.names[i] !=
        std::string_view(kernels[i].name, strnlen(kernels[i].name, sizeof(kernels[i].name)))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's length: the reader takes a writable image, and any read past
  // its end lands outside the block.
  std::unique_ptr<char[]> image(new char[size == 0 ? 1 : size]);
  if (size != 0) {
    std::memcpy(image.get(), data, size);
  }
  const vorkel::elf::KernelNames core =
      vorkel::elf::ReadKernelNames(std::string_view(image.get(), size));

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
  if (!Agree(core, kernels.get(), elf_data)) {
    __builtin_trap();
  }
  return 0;
}
