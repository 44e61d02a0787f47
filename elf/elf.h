// The device binary reader: lists the kernel symbols of a 64-bit little-endian ELF image that
// the application hands to the runtime in memory.
//
// The image comes from the application and is trusted in nothing: every offset and size in it
// is checked against the image's length before a byte is read, and a malformed image gives a
// null result, as does a lack of memory. The reader never writes to the image and writes no
// diagnostic line.
#ifndef VORKEL_ELF_ELF_H_
#define VORKEL_ELF_ELF_H_

#include <cstdint>
#include <memory>

namespace vorkel::elf {

// One section header, widened from the ELF64 section header.
struct Elf_Internal_Shdr {
  uint32_t sh_name;
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  uint64_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
};

// One symbol, widened from the 24-byte ELF64 symbol.
struct Elf_Internal_Sym {
  uint64_t st_value;
  uint64_t st_size;
  uint64_t st_name;
  uint8_t st_info;
  uint8_t st_other;
  uint8_t st_target_internal;  // always 0
  uint32_t st_shndx;
};

// One kernel found in the image: a global, non-hidden, named function symbol.
struct KernelEntry {
  char name[256];  // zero-terminated; the rest of the field is zero
  uint32_t value;  // low 32 bits of st_value
  uint32_t size;   // low 32 bits of st_size
  uint64_t reserved;
};

// The reader's working record and part of its result. The caller zeroes it, sets `size` to
// the image's length, and releases `section_headers` (delete[]) after ProcessObject returns,
// whatever the result.
struct rtElfData {
  const char* cursor;  // image + 64 once the file header is decoded
  const char* image;
  uint64_t size;
  unsigned char e_ident[16];  // never filled
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint64_t e_version;
  uint64_t e_flags;
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_ehsize;
  uint32_t e_phentsize;
  uint32_t e_phnum;
  uint32_t e_shentsize;
  uint32_t e_shnum;
  uint32_t e_shstrndx;
  Elf_Internal_Shdr* section_headers;
  uint64_t load_base;
  uint64_t load_extent;
  uint32_t kernel_num;
  uint32_t function_symbol_count;
  const char* soname;  // points into the image's dynamic string table, or null
};

// Decodes the image and returns its kernel array (function_symbol_count entries, the first
// kernel_num filled; release with delete[]), or null when the image is malformed or holds no
// function symbol.
KernelEntry* ProcessObject(char* image, rtElfData* elf_data);

// Reads the first readable symbol table of an image whose section headers ProcessObject has
// decoded, and builds its kernel array.
KernelEntry* GetKernels(rtElfData* elf_data);

// Decodes the symbols of one symbol table; stores their number in *count on success.
std::unique_ptr<Elf_Internal_Sym[]> Get64bitElfSymbols(const rtElfData* elf_data,
                                                       const Elf_Internal_Shdr* section,
                                                       unsigned long* count);

// Returns its argument unchanged. Part of the reader's exported interface that other code in
// the process may call, for example to check that the library is loaded and callable; the
// library itself never calls it.
unsigned int ReturnIntStubElf(unsigned int value);

}  // namespace vorkel::elf

#endif  // VORKEL_ELF_ELF_H_
