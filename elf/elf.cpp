// The exported interface of the device binary reader: a thin layer over the core of
// elf/elf_reader.h that fills the record and the arrays elf/elf.h describes. The core's
// allocations throw; these functions, which other code in the process may call, turn
// std::bad_alloc into their null result.
#include "elf/elf.h"

#include <new>
#include <string_view>

#include "base/bounded_string.h"
#include "elf/elf_reader.h"

namespace vorkel::elf {
namespace {

// Reports a layout in the record. A record whose image is too short for a file header is left
// as it is; otherwise everything the layout holds is rebuilt from this image, so that a record
// reused from an earlier reading carries nothing of that one over, whether this one succeeds
// or not. The record takes the section headers over as soon as the table was found in the image.
void Publish(ImageLayout* layout, const char* image, rtElfData* elf_data) {
  if (!layout->header) {
    return;
  }
  const FileHeader& header = *layout->header;
  elf_data->image = image;
  elf_data->cursor = image + kFileHeaderSize;
  elf_data->e_type = header.e_type;
  elf_data->e_machine = header.e_machine;
  elf_data->e_version = header.e_version;
  elf_data->e_entry = header.e_entry;
  elf_data->e_phoff = header.e_phoff;
  elf_data->e_shoff = header.e_shoff;
  elf_data->e_flags = header.e_flags;
  elf_data->e_ehsize = header.e_ehsize;
  elf_data->e_phentsize = header.e_phentsize;
  elf_data->e_phnum = header.e_phnum;
  elf_data->e_shentsize = header.e_shentsize;
  elf_data->e_shnum = header.e_shnum;
  elf_data->e_shstrndx = header.e_shstrndx;
  elf_data->load_base = layout->load_base;
  elf_data->load_extent = layout->load_extent;
  elf_data->soname = layout->soname_offset ? image + *layout->soname_offset : nullptr;
  elf_data->section_headers = layout->sections.release();
}

}  // namespace

KernelEntry* ProcessObject(char* image, rtElfData* elf_data) {
  if (image == nullptr || elf_data == nullptr) {
    return nullptr;
  }
  try {
    ImageLayout layout;
    const bool whole = ReadLayout(std::string_view(image, elf_data->size), &layout);
    Publish(&layout, image, elf_data);
    return whole ? GetKernels(elf_data) : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

KernelEntry* GetKernels(rtElfData* elf_data) {
  if (elf_data == nullptr || elf_data->image == nullptr || elf_data->section_headers == nullptr) {
    return nullptr;
  }
  try {
    const SymbolReading reading =
        ReadKernelSymbols(std::string_view(elf_data->image, elf_data->size),
                          elf_data->section_headers, elf_data->e_shnum);
    // The functions are counted before the names are read, and the count stays reported when
    // a name then fails the reading.
    if (reading.function_count == 0) {
      return nullptr;
    }
    elf_data->function_symbol_count = reading.function_count;
    if (reading.status != ReadStatus::kRead) {
      return nullptr;
    }
    // One zeroed entry per function symbol; the kernels fill the first ones.
    std::unique_ptr<KernelEntry[]> kernels(new KernelEntry[reading.function_count]());
    uint32_t filled = 0;
    for (const KernelSymbol& kernel : reading.kernels) {
      KernelEntry& entry = kernels[filled++];
      detail::CopyBounded(entry.name, sizeof(entry.name) - 1, kernel.name.data(),
                          kernel.name.size());
      entry.value = static_cast<uint32_t>(kernel.value);
      entry.size = static_cast<uint32_t>(kernel.size);
    }
    elf_data->kernel_num = filled;
    return kernels.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<Elf_Internal_Sym[]> Get64bitElfSymbols(const rtElfData* elf_data,
                                                       const Elf_Internal_Shdr* section,
                                                       unsigned long* count) {
  if (elf_data == nullptr || section == nullptr || count == nullptr) {
    return nullptr;
  }
  *count = 0;
  const std::optional<uint64_t> symbol_count = SymbolCount(elf_data->size, *section);
  if (!symbol_count || elf_data->image == nullptr) {
    return nullptr;
  }
  try {
    std::unique_ptr<Elf_Internal_Sym[]> symbols(new Elf_Internal_Sym[*symbol_count]());
    const std::string_view image(elf_data->image, elf_data->size);
    for (uint64_t i = 0; i < *symbol_count; ++i) {
      symbols[i] = SymbolAt(image, *section, i);
    }
    *count = *symbol_count;
    return symbols;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Kept for the callers that link against it (see elf/elf.h); the library never calls it.
unsigned int ReturnIntStubElf(unsigned int value) {
  return value;
}

}  // namespace vorkel::elf
