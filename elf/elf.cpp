#include "elf/elf.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "utils/bounded_string.h"

namespace vorkel::elf {
namespace {

constexpr uint64_t kFileHeaderSize = 64;
constexpr uint64_t kSectionHeaderSize = 64;
constexpr uint64_t kSymbolSize = 24;
constexpr uint64_t kDynamicEntrySize = 16;

constexpr uint64_t kShfAlloc = 2;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtStrtab = 3;
constexpr uint32_t kShtDynamic = 6;
constexpr uint64_t kDtNull = 0;
constexpr uint64_t kDtSoname = 14;
constexpr uint8_t kSttFunc = 2;
constexpr uint8_t kStbGlobal = 1;
constexpr uint8_t kStvHidden = 2;

// Longest name an entry takes: the name field keeps one byte for the terminator and one spare.
constexpr size_t kMaxNameLength = 254;

// Assembles `width` bytes at `bytes` into a value, least significant byte first, so the image
// reads the same on a host of either byte order.
uint64_t ReadLe(const char* bytes, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = width; i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  }
  return value;
}

// True when `length` bytes from `offset` lie wholly inside an image of `size` bytes. Written so
// that no sum can wrap around, whatever the image claims.
bool WithinImage(uint64_t size, uint64_t offset, uint64_t length) {
  if (offset > size) {
    return false;
  }
  if (size - offset < length) {
    return false;
  }
  return true;
}

bool SectionWithinImage(const rtElfData& elf_data, const Elf_Internal_Shdr& section) {
  return WithinImage(elf_data.size, section.sh_offset, section.sh_size);
}

// A zero-terminated copy of a string table, one byte longer than the table, so that no text
// read from it can run past its end even when the table lacks its final terminator.
std::unique_ptr<char[]> GetStringTableCopy(const char* bytes, unsigned long length) {
  if (length == std::numeric_limits<unsigned long>::max()) {
    return nullptr;
  }
  std::unique_ptr<char[]> copy(new char[length + 1]());
  if (!detail::CopyBounded(copy.get(), length, bytes, length)) {
    return nullptr;
  }
  return copy;
}

// Where the dynamic string table and the dynamic section were found. Positions are kept as
// offsets into the image and turned into pointers only once they are known to lie inside it.
struct DynamicSections {
  bool have_dynstr = false;
  uint64_t dynstr_offset = 0;
  uint64_t dynstr_size = 0;
  const Elf_Internal_Shdr* dynamic = nullptr;
};

// Notes `section` when it is the dynamic string table or the dynamic section; a later section
// of the same type and name replaces an earlier one. The image itself is not needed here: the
// table's position is kept as its offset until FindSoname has checked it.
void get_dynamic_section(const Elf_Internal_Shdr& section, const char* section_names,
                         uint64_t section_names_length, DynamicSections* found) {
  static const std::string DYNSTR(".dynstr");
  static const std::string DYNNAMIC(".dynamic");
  if (section.sh_name >= section_names_length) {
    return;
  }
  const char* name = section_names + section.sh_name;
  if (section.sh_type == kShtStrtab && DYNSTR == name) {
    found->have_dynstr = true;
    found->dynstr_offset = section.sh_offset;
    found->dynstr_size = section.sh_size;
  } else if (section.sh_type == kShtDynamic && DYNNAMIC == name) {
    found->dynamic = &section;
  }
}

// The shared-object name, or null. A name that would lie outside the image, or a dynamic
// string table that does, gives null: the soname is handed out as a pointer, and one past the
// image would be a trap for whoever reads it.
const char* FindSoname(const rtElfData& elf_data, const DynamicSections& found) {
  if (!found.have_dynstr || found.dynstr_size == 0 || found.dynamic == nullptr) {
    return nullptr;
  }
  const Elf_Internal_Shdr& dynamic = *found.dynamic;
  if (dynamic.sh_size == 0 || !SectionWithinImage(elf_data, dynamic)) {
    return nullptr;
  }
  const char* entries = elf_data.image + dynamic.sh_offset;
  for (uint64_t offset = 0; dynamic.sh_size - offset >= kDynamicEntrySize;
       offset += kDynamicEntrySize) {
    const uint64_t tag = ReadLe(entries + offset, 8);
    if (tag == kDtNull) {
      return nullptr;
    }
    if (tag == kDtSoname) {
      const uint64_t value = ReadLe(entries + offset + 8, 8);
      if (!WithinImage(elf_data.size, found.dynstr_offset, found.dynstr_size) ||
          !WithinImage(elf_data.size - found.dynstr_offset, value, 1)) {
        return nullptr;
      }
      return elf_data.image + found.dynstr_offset + value;
    }
  }
  return nullptr;
}

void DecodeSectionHeader(const char* bytes, Elf_Internal_Shdr* section) {
  section->sh_name = static_cast<uint32_t>(ReadLe(bytes + 0, 4));
  section->sh_type = static_cast<uint32_t>(ReadLe(bytes + 4, 4));
  section->sh_flags = ReadLe(bytes + 8, 8);
  section->sh_addr = ReadLe(bytes + 16, 8);
  section->sh_offset = ReadLe(bytes + 24, 8);
  section->sh_size = ReadLe(bytes + 32, 8);
  section->sh_link = static_cast<uint32_t>(ReadLe(bytes + 40, 4));
  section->sh_info = static_cast<uint32_t>(ReadLe(bytes + 44, 4));
  section->sh_addralign = ReadLe(bytes + 48, 8);
  section->sh_entsize = ReadLe(bytes + 56, 8);
}

void DecodeFileHeader(const char* image, rtElfData* elf_data) {
  elf_data->e_type = static_cast<uint16_t>(ReadLe(image + 16, 2));
  elf_data->e_machine = static_cast<uint16_t>(ReadLe(image + 18, 2));
  elf_data->e_version = ReadLe(image + 20, 4);
  elf_data->e_entry = ReadLe(image + 24, 8);
  elf_data->e_phoff = ReadLe(image + 32, 8);
  elf_data->e_shoff = ReadLe(image + 40, 8);
  elf_data->e_flags = ReadLe(image + 48, 4);
  elf_data->e_ehsize = static_cast<uint32_t>(ReadLe(image + 52, 2));
  elf_data->e_phentsize = static_cast<uint32_t>(ReadLe(image + 54, 2));
  elf_data->e_phnum = static_cast<uint32_t>(ReadLe(image + 56, 2));
  elf_data->e_shentsize = static_cast<uint32_t>(ReadLe(image + 58, 2));
  elf_data->e_shnum = static_cast<uint32_t>(ReadLe(image + 60, 2));
  elf_data->e_shstrndx = static_cast<uint32_t>(ReadLe(image + 62, 2));
}

// Widens the load extent by one allocated section. False when the section's end, relative to
// the load base, does not fit into 64 bits (it starts below the base and reaches up to it).
bool AddAllocatedSection(const Elf_Internal_Shdr& section, rtElfData* elf_data) {
  if ((section.sh_flags & kShfAlloc) == 0 || section.sh_size == 0) {
    return true;
  }
  if (elf_data->load_base == 0) {
    elf_data->load_base = section.sh_addr;
  }
  const uint64_t distance = section.sh_addr - elf_data->load_base;
  if (section.sh_size > std::numeric_limits<uint64_t>::max() - distance) {
    return false;
  }
  elf_data->load_extent = section.sh_size + distance;
  return true;
}

bool IsKernelSymbol(const Elf_Internal_Sym& symbol) {
  return (symbol.st_info & 0xf) == kSttFunc && (symbol.st_info >> 4) == kStbGlobal &&
         (symbol.st_other & 0x3) != kStvHidden && symbol.st_name != 0;
}

}  // namespace

KernelEntry* ProcessObject(char* image, rtElfData* elf_data) {
  if (image == nullptr || elf_data == nullptr) {
    return nullptr;
  }
  if (elf_data->size < kFileHeaderSize) {
    return nullptr;
  }
  elf_data->image = image;
  elf_data->section_headers = nullptr;
  // The results below are rebuilt from the image; a record reused from an earlier reading
  // must not carry its base over into this one.
  elf_data->load_base = 0;
  elf_data->load_extent = 0;
  elf_data->soname = nullptr;
  DecodeFileHeader(image, elf_data);
  elf_data->cursor = image + kFileHeaderSize;

  if (elf_data->e_shentsize != kSectionHeaderSize || elf_data->e_shnum == 0) {
    return nullptr;
  }
  const uint32_t section_count = elf_data->e_shnum;
  // All section headers must end within the image. Checked for the last one before the array
  // is taken, so that a short image claiming many sections allocates nothing.
  if (!WithinImage(elf_data->size, elf_data->e_shoff, kSectionHeaderSize * section_count)) {
    return nullptr;
  }
  elf_data->section_headers = new (std::nothrow) Elf_Internal_Shdr[section_count]();
  if (elf_data->section_headers == nullptr) {
    return nullptr;
  }
  for (uint32_t i = 0; i < section_count; ++i) {
    Elf_Internal_Shdr& section = elf_data->section_headers[i];
    DecodeSectionHeader(image + elf_data->e_shoff + kSectionHeaderSize * i, &section);
    if (section.sh_link >= section_count) {
      return nullptr;
    }
  }

  std::unique_ptr<char[]> section_names;
  uint64_t section_names_length = 0;
  if (elf_data->e_shstrndx != 0 && elf_data->e_shstrndx < section_count &&
      elf_data->section_headers[elf_data->e_shstrndx].sh_size != 0) {
    const Elf_Internal_Shdr& names = elf_data->section_headers[elf_data->e_shstrndx];
    if (!SectionWithinImage(*elf_data, names)) {
      return nullptr;
    }
    section_names = GetStringTableCopy(image + names.sh_offset, names.sh_size);
    if (section_names == nullptr) {
      return nullptr;
    }
    section_names_length = names.sh_size;
  }

  DynamicSections dynamic_sections;
  for (uint32_t i = 0; i < section_count; ++i) {
    const Elf_Internal_Shdr& section = elf_data->section_headers[i];
    if (!AddAllocatedSection(section, elf_data)) {
      return nullptr;
    }
    if (section_names != nullptr) {
      get_dynamic_section(section, section_names.get(), section_names_length, &dynamic_sections);
    }
  }
  elf_data->soname = FindSoname(*elf_data, dynamic_sections);

  return GetKernels(elf_data);
}

KernelEntry* GetKernels(rtElfData* elf_data) {
  if (elf_data == nullptr || elf_data->image == nullptr || elf_data->section_headers == nullptr) {
    return nullptr;
  }
  const uint32_t section_count = elf_data->e_shnum;
  const Elf_Internal_Shdr* symbol_table = nullptr;
  std::unique_ptr<Elf_Internal_Sym[]> symbols;
  unsigned long symbol_count = 0;
  for (uint32_t i = 0; i < section_count && symbols == nullptr; ++i) {
    const Elf_Internal_Shdr& section = elf_data->section_headers[i];
    if (section.sh_type != kShtSymtab || section.sh_entsize == 0) {
      continue;
    }
    symbols = Get64bitElfSymbols(elf_data, &section, &symbol_count);
    symbol_table = &section;
  }
  if (symbols == nullptr) {
    return nullptr;
  }

  // ProcessObject has checked every link; a record filled by other hands is checked here.
  if (symbol_table->sh_link >= section_count) {
    return nullptr;
  }
  const Elf_Internal_Shdr& string_table = elf_data->section_headers[symbol_table->sh_link];
  std::unique_ptr<char[]> names;
  if (string_table.sh_size != 0) {
    if (!SectionWithinImage(*elf_data, string_table)) {
      return nullptr;
    }
    names = GetStringTableCopy(elf_data->image + string_table.sh_offset, string_table.sh_size);
    if (names == nullptr) {
      return nullptr;
    }
  }

  unsigned long function_count = 0;
  for (unsigned long i = 0; i < symbol_count; ++i) {
    if ((symbols[i].st_info & 0xf) == kSttFunc) {
      ++function_count;
    }
  }
  // The count is handed back in a 32-bit field; a table it does not fit is not a device binary.
  if (function_count == 0 || function_count > std::numeric_limits<uint32_t>::max()) {
    return nullptr;
  }
  std::unique_ptr<KernelEntry[]> kernels(new (std::nothrow) KernelEntry[function_count]);
  if (kernels == nullptr) {
    return nullptr;
  }
  std::memset(kernels.get(), 0, sizeof(KernelEntry) * function_count);
  elf_data->function_symbol_count = static_cast<uint32_t>(function_count);

  uint32_t filled = 0;
  for (unsigned long i = 0; i < symbol_count && names != nullptr; ++i) {
    const Elf_Internal_Sym& symbol = symbols[i];
    if (!IsKernelSymbol(symbol)) {
      continue;
    }
    if (symbol.st_name > string_table.sh_size) {
      return nullptr;
    }
    const char* name = names.get() + symbol.st_name;
    // A name of exactly 254 characters still fits the field with its terminator, so it is
    // stored whole; only longer names are passed over.
    if (strnlen(name, kMaxNameLength + 1) > kMaxNameLength) {
      continue;
    }
    KernelEntry& entry = kernels[filled];
    detail::CopyTextBounded(entry.name, sizeof(entry.name), name, kMaxNameLength);
    entry.value = static_cast<uint32_t>(symbol.st_value);
    entry.size = static_cast<uint32_t>(symbol.st_size);
    ++filled;
  }
  elf_data->kernel_num = filled;
  return kernels.release();
}

std::unique_ptr<Elf_Internal_Sym[]> Get64bitElfSymbols(const rtElfData* elf_data,
                                                       const Elf_Internal_Shdr* section,
                                                       unsigned long* count) {
  if (elf_data == nullptr || section == nullptr || count == nullptr) {
    return nullptr;
  }
  *count = 0;
  if (section->sh_size == 0 || section->sh_entsize == 0 || section->sh_entsize > section->sh_size) {
    return nullptr;
  }
  const uint64_t symbol_count = section->sh_size / section->sh_entsize;
  // The symbols are read as 24-byte records whatever the entry size says, so a table whose
  // records would not fit in it is refused (n * 24 > sh_size + 1, kept free of wrap-around).
  if (symbol_count > std::numeric_limits<uint64_t>::max() / kSymbolSize ||
      symbol_count * kSymbolSize - 1 > section->sh_size) {
    return nullptr;
  }
  const uint64_t table_length = symbol_count * kSymbolSize;
  if (elf_data->image == nullptr ||
      !WithinImage(elf_data->size, section->sh_offset, table_length)) {
    return nullptr;
  }

  std::unique_ptr<Elf_Internal_Sym[]> symbols(new Elf_Internal_Sym[symbol_count]());
  const char* bytes = elf_data->image + section->sh_offset;
  for (uint64_t i = 0; i < symbol_count; ++i, bytes += kSymbolSize) {
    Elf_Internal_Sym& symbol = symbols[i];
    symbol.st_name = ReadLe(bytes + 0, 4);
    symbol.st_info = static_cast<uint8_t>(ReadLe(bytes + 4, 1));
    symbol.st_other = static_cast<uint8_t>(ReadLe(bytes + 5, 1));
    symbol.st_shndx = static_cast<uint32_t>(ReadLe(bytes + 6, 2));
    symbol.st_value = ReadLe(bytes + 8, 8);
    symbol.st_size = ReadLe(bytes + 16, 8);
  }
  *count = symbol_count;
  return symbols;
}

unsigned int ReturnIntStubElf(unsigned int value) {
  return value;
}

}  // namespace vorkel::elf
