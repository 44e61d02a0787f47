#include "elf/elf_reader.h"

#include <cstring>
#include <limits>
#include <memory>

namespace vorkel::elf {
namespace {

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

// The sections that lead to the shared-object name, by their names.
constexpr std::string_view DYNSTR = ".dynstr";
constexpr std::string_view DYNAMIC = ".dynamic";

// True when `length` bytes from `offset` lie wholly inside `size` bytes. No sum is formed, so
// nothing can wrap around, whatever the image claims.
bool WithinImage(uint64_t size, uint64_t offset, uint64_t length) {
  return !(offset > size || length > size - offset);
}

// The `length` bytes at `offset` of `bytes`, or nothing when they do not lie wholly inside.
std::optional<std::string_view> Part(std::string_view bytes, uint64_t offset, uint64_t length) {
  if (!WithinImage(bytes.size(), offset, length)) {
    return std::nullopt;
  }
  return bytes.substr(offset, length);
}

// Assembles the `width` (at most 8) bytes at `offset` of `bytes`, which the caller has checked
// to lie inside, least significant byte first, so that the image reads the same on a host of
// either byte order. Written out in full, so that the compiler makes one load of it.
uint64_t ReadLe(std::string_view bytes, uint64_t offset, unsigned width) {
  unsigned char b[8] = {};
  std::memcpy(b, bytes.data() + offset, width);
  return uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24 |
         uint64_t{b[4]} << 32 | uint64_t{b[5]} << 40 | uint64_t{b[6]} << 48 | uint64_t{b[7]} << 56;
}

// The text at `offset` (at most the table's size) of a string table, read in place and looked
// at for at most `limit` characters. It ends at its terminator or, in a table that holds none
// after it, at the table's end: so a table's last text needs no terminator.
std::string_view TextAt(std::string_view table, uint64_t offset, size_t limit) {
  const std::string_view rest = table.substr(offset, limit);
  return rest.substr(0, rest.find('\0'));
}

FileHeader DecodeFileHeader(std::string_view bytes) {
  FileHeader header{};
  header.e_type = static_cast<uint16_t>(ReadLe(bytes, 16, 2));
  header.e_machine = static_cast<uint16_t>(ReadLe(bytes, 18, 2));
  header.e_version = ReadLe(bytes, 20, 4);
  header.e_entry = ReadLe(bytes, 24, 8);
  header.e_phoff = ReadLe(bytes, 32, 8);
  header.e_shoff = ReadLe(bytes, 40, 8);
  header.e_flags = ReadLe(bytes, 48, 4);
  header.e_ehsize = static_cast<uint32_t>(ReadLe(bytes, 52, 2));
  header.e_phentsize = static_cast<uint32_t>(ReadLe(bytes, 54, 2));
  header.e_phnum = static_cast<uint32_t>(ReadLe(bytes, 56, 2));
  header.e_shentsize = static_cast<uint32_t>(ReadLe(bytes, 58, 2));
  header.e_shnum = static_cast<uint32_t>(ReadLe(bytes, 60, 2));
  header.e_shstrndx = static_cast<uint32_t>(ReadLe(bytes, 62, 2));
  return header;
}

Elf_Internal_Shdr DecodeSectionHeader(std::string_view bytes) {
  Elf_Internal_Shdr section{};
  section.sh_name = static_cast<uint32_t>(ReadLe(bytes, 0, 4));
  section.sh_type = static_cast<uint32_t>(ReadLe(bytes, 4, 4));
  section.sh_flags = ReadLe(bytes, 8, 8);
  section.sh_addr = ReadLe(bytes, 16, 8);
  section.sh_offset = ReadLe(bytes, 24, 8);
  section.sh_size = ReadLe(bytes, 32, 8);
  section.sh_link = static_cast<uint32_t>(ReadLe(bytes, 40, 4));
  section.sh_info = static_cast<uint32_t>(ReadLe(bytes, 44, 4));
  section.sh_addralign = ReadLe(bytes, 48, 8);
  section.sh_entsize = ReadLe(bytes, 56, 8);
  return section;
}

// Decodes the section headers, all of which must end within the image: checked for the last one
// before anything is allocated, so that a short image claiming many sections costs nothing.
// Stops at the first header whose link names no section.
Refusal ReadSectionHeaders(std::string_view image, const FileHeader& header, ImageLayout* layout) {
  const uint32_t count = header.e_shnum;
  const std::optional<std::string_view> table =
      Part(image, header.e_shoff, kSectionHeaderSize * count);
  if (!table) {
    return Refusal::kSectionHeadersOutside;
  }
  layout->sections.reset(new Elf_Internal_Shdr[count]());
  for (uint32_t i = 0; i < count; ++i) {
    Elf_Internal_Shdr& section = layout->sections[i];
    section = DecodeSectionHeader(table->substr(kSectionHeaderSize * i, kSectionHeaderSize));
    if (section.sh_link >= count) {
      return Refusal::kSectionLinkOutOfRange;
    }
  }
  return Refusal::kNone;
}

// Widens the load extent by one allocated section. False when the section's end, relative to
// the load base, does not fit into 64 bits (it starts below the base and reaches up to it).
bool AddAllocatedSection(const Elf_Internal_Shdr& section, ImageLayout* layout) {
  if ((section.sh_flags & kShfAlloc) == 0 || section.sh_size == 0) {
    return true;
  }
  if (layout->load_base == 0) {
    layout->load_base = section.sh_addr;
  }
  const uint64_t distance = section.sh_addr - layout->load_base;
  if (section.sh_size > std::numeric_limits<uint64_t>::max() - distance) {
    return false;
  }
  layout->load_extent = section.sh_size + distance;
  return true;
}

// The dynamic string table and the dynamic section; a later section of the same type and name
// replaces an earlier one.
struct DynamicSections {
  std::optional<Elf_Internal_Shdr> dynstr;
  std::optional<Elf_Internal_Shdr> dynamic;
};

void NoteDynamicSection(const Elf_Internal_Shdr& section, std::string_view section_names,
                        DynamicSections* found) {
  if (section.sh_name >= section_names.size()) {
    return;
  }
  // One character more than the longer name is enough to tell both from any other.
  const std::string_view name = TextAt(section_names, section.sh_name, DYNAMIC.size() + 1);
  if (section.sh_type == kShtStrtab && name == DYNSTR) {
    found->dynstr = section;
  } else if (section.sh_type == kShtDynamic && name == DYNAMIC) {
    found->dynamic = section;
  }
}

// Where the shared-object name starts, or nothing. A name whose first byte would lie outside
// the image, or a dynamic string table that does, gives nothing: the exported record hands the
// name out as a pointer, and one past the image would be a trap for whoever reads it.
std::optional<uint64_t> FindSoname(std::string_view image, const DynamicSections& found) {
  if (!found.dynstr || found.dynstr->sh_size == 0 || !found.dynamic) {
    return std::nullopt;
  }
  const std::optional<std::string_view> entries =
      Part(image, found.dynamic->sh_offset, found.dynamic->sh_size);
  if (!entries) {
    return std::nullopt;
  }
  for (uint64_t offset = 0; WithinImage(entries->size(), offset, kDynamicEntrySize);
       offset += kDynamicEntrySize) {
    const uint64_t tag = ReadLe(*entries, offset, 8);
    if (tag == kDtNull) {
      return std::nullopt;
    }
    if (tag == kDtSoname) {
      const uint64_t value = ReadLe(*entries, offset + 8, 8);
      const Elf_Internal_Shdr& dynstr = *found.dynstr;
      if (!WithinImage(image.size(), dynstr.sh_offset, dynstr.sh_size) ||
          !WithinImage(image.size() - dynstr.sh_offset, value, 1)) {
        return std::nullopt;
      }
      return dynstr.sh_offset + value;
    }
  }
  return std::nullopt;
}

// The section-name table, or nothing when the image names none; false when the one it names
// does not lie in the image.
bool FindSectionNames(std::string_view image, const ImageLayout& layout,
                      std::optional<std::string_view>* names) {
  const uint32_t index = layout.header->e_shstrndx;
  if (index == 0 || index >= layout.header->e_shnum || layout.sections[index].sh_size == 0) {
    return true;
  }
  *names = Part(image, layout.sections[index].sh_offset, layout.sections[index].sh_size);
  return names->has_value();
}

// The symbol record at `offset` of the image, which the caller has checked to lie inside. Read
// straight from the image, so that the loops over a table read only the fields they use.
inline Elf_Internal_Sym DecodeSymbol(std::string_view image, uint64_t offset) {
  Elf_Internal_Sym symbol{};
  symbol.st_name = ReadLe(image, offset + 0, 4);
  symbol.st_info = static_cast<uint8_t>(ReadLe(image, offset + 4, 1));
  symbol.st_other = static_cast<uint8_t>(ReadLe(image, offset + 5, 1));
  symbol.st_shndx = static_cast<uint32_t>(ReadLe(image, offset + 6, 2));
  symbol.st_value = ReadLe(image, offset + 8, 8);
  symbol.st_size = ReadLe(image, offset + 16, 8);
  return symbol;
}

bool IsKernelSymbol(const Elf_Internal_Sym& symbol) {
  return (symbol.st_info & 0xf) == kSttFunc && (symbol.st_info >> 4) == kStbGlobal &&
         (symbol.st_other & 0x3) != kStvHidden && symbol.st_name != 0;
}

// The first symbol table whose records can be read, with their number; null when none can.
const Elf_Internal_Shdr* FirstReadableSymbolTable(std::string_view image,
                                                  const Elf_Internal_Shdr* sections,
                                                  size_t section_count, uint64_t* symbol_count) {
  for (size_t i = 0; i < section_count; ++i) {
    const Elf_Internal_Shdr& section = sections[i];
    if (section.sh_type != kShtSymtab || section.sh_entsize == 0) {
      continue;
    }
    if (const std::optional<uint64_t> count = SymbolCount(image.size(), section)) {
      *symbol_count = *count;
      return &section;
    }
  }
  return nullptr;
}

uint64_t CountFunctions(std::string_view image, const Elf_Internal_Shdr& table, uint64_t count) {
  uint64_t functions = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const Elf_Internal_Sym symbol = DecodeSymbol(image, table.sh_offset + kSymbolSize * i);
    functions += (symbol.st_info & 0xf) == kSttFunc ? 1 : 0;
  }
  return functions;
}

// Collects the kernels of a symbol table whose string table is `names`. False when a kernel's
// name starts beyond the string table: the table is not what the symbols were written against.
bool CollectKernels(std::string_view image, const Elf_Internal_Shdr& table, uint64_t count,
                    std::string_view names, std::vector<KernelSymbol>* kernels) {
  for (uint64_t i = 0; i < count; ++i) {
    const Elf_Internal_Sym symbol = DecodeSymbol(image, table.sh_offset + kSymbolSize * i);
    if (!IsKernelSymbol(symbol)) {
      continue;
    }
    if (symbol.st_name > names.size()) {
      return false;
    }
    // A name of exactly kMaxNameLength characters still fits the exported name field with its
    // terminator, so it is kept whole; only longer names are passed over.
    const std::string_view name = TextAt(names, symbol.st_name, kMaxNameLength + 1);
    if (name.size() > kMaxNameLength) {
      continue;
    }
    kernels->push_back({name, symbol.st_value, symbol.st_size});
  }
  return true;
}

// ReadLayout's work, with the rule the image broke.
Refusal ReadLayoutFields(std::string_view image, ImageLayout* layout) {
  const std::optional<std::string_view> header_bytes = Part(image, 0, kFileHeaderSize);
  if (!header_bytes) {
    return Refusal::kShorterThanFileHeader;
  }
  const FileHeader& header = layout->header.emplace(DecodeFileHeader(*header_bytes));
  if (header.e_shentsize != kSectionHeaderSize) {
    return Refusal::kSectionHeaderSize;
  }
  if (header.e_shnum == 0) {
    return Refusal::kNoSectionHeaders;
  }
  if (const Refusal refusal = ReadSectionHeaders(image, header, layout);
      refusal != Refusal::kNone) {
    return refusal;
  }
  std::optional<std::string_view> section_names;
  if (!FindSectionNames(image, *layout, &section_names)) {
    return Refusal::kSectionNamesOutside;
  }
  DynamicSections dynamic_sections;
  for (uint32_t i = 0; i < header.e_shnum; ++i) {
    const Elf_Internal_Shdr& section = layout->sections[i];
    if (!AddAllocatedSection(section, layout)) {
      return Refusal::kLoadExtentOverflow;
    }
    if (section_names) {
      NoteDynamicSection(section, *section_names, &dynamic_sections);
    }
  }
  layout->soname_offset = FindSoname(image, dynamic_sections);
  return Refusal::kNone;
}

}  // namespace

const char* RefusalText(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone:
      return "kernels were read";
    case Refusal::kShorterThanFileHeader:
      return "malformed: shorter than the 64-byte file header";
    case Refusal::kSectionHeaderSize:
      return "malformed: its section headers are not 64 bytes each";
    case Refusal::kNoSectionHeaders:
      return "malformed: it has no section headers";
    case Refusal::kSectionHeadersOutside:
      return "malformed: its section header table does not lie in the image";
    case Refusal::kSectionLinkOutOfRange:
      return "malformed: a section header links to no section";
    case Refusal::kSectionNamesOutside:
      return "malformed: its section-name table does not lie in the image";
    case Refusal::kLoadExtentOverflow:
      return "malformed: an allocated section ends 2^64 bytes or more above the load base";
    case Refusal::kNoReadableSymbolTable:
      return "it has no symbol table whose records lie in the image";
    case Refusal::kStringTableLinkOutOfRange:
      return "malformed: its symbol table links to no section";
    case Refusal::kStringTableOutside:
      return "malformed: its symbol table's string table does not lie in the image";
    case Refusal::kNoFunctionSymbols:
      return "its symbol table holds no function symbol";
    case Refusal::kTooManyFunctions:
      return "malformed: its symbol table holds more function symbols than 2^32 - 1";
    case Refusal::kNameOutsideStringTable:
      return "malformed: a kernel's name starts beyond its string table";
    case Refusal::kNoKernelSymbols:
      return "none of its functions is global, not hidden, named and at most 254 characters long";
  }
  return "";
}

bool ReadLayout(std::string_view image, ImageLayout* layout) {
  *layout = ImageLayout{};
  layout->refusal = ReadLayoutFields(image, layout);
  return layout->refusal == Refusal::kNone;
}

SymbolReading ReadKernelSymbols(std::string_view image, const Elf_Internal_Shdr* sections,
                                size_t section_count) {
  SymbolReading reading;
  uint64_t symbol_count = 0;
  const Elf_Internal_Shdr* table =
      FirstReadableSymbolTable(image, sections, section_count, &symbol_count);
  if (table == nullptr) {
    return reading;
  }
  reading.status = ReadStatus::kMalformed;
  if (table->sh_link >= section_count) {
    reading.refusal = Refusal::kStringTableLinkOutOfRange;
    return reading;
  }
  // An empty string table names no kernel; it need not lie anywhere.
  const Elf_Internal_Shdr& strings = sections[table->sh_link];
  std::optional<std::string_view> names;
  if (strings.sh_size != 0) {
    names = Part(image, strings.sh_offset, strings.sh_size);
    if (!names) {
      reading.refusal = Refusal::kStringTableOutside;
      return reading;
    }
  }
  const uint64_t functions = CountFunctions(image, *table, symbol_count);
  if (functions == 0) {
    reading.status = ReadStatus::kNoFunctionSymbols;
    reading.refusal = Refusal::kNoFunctionSymbols;
    return reading;
  }
  // The count is handed back in a 32-bit field; a table it does not fit is not a device binary.
  if (functions > std::numeric_limits<uint32_t>::max()) {
    reading.refusal = Refusal::kTooManyFunctions;
    return reading;
  }
  reading.function_count = static_cast<uint32_t>(functions);
  if (names && !CollectKernels(image, *table, symbol_count, *names, &reading.kernels)) {
    reading.kernels.clear();
    reading.refusal = Refusal::kNameOutsideStringTable;
    return reading;
  }
  reading.status = ReadStatus::kRead;
  reading.refusal = Refusal::kNone;
  return reading;
}

std::optional<uint64_t> SymbolCount(uint64_t image_size, const Elf_Internal_Shdr& table) {
  if (table.sh_size == 0 || table.sh_entsize == 0 || table.sh_entsize > table.sh_size) {
    return std::nullopt;
  }
  const uint64_t count = table.sh_size / table.sh_entsize;
  // The symbols are read as 24-byte records whatever the entry size says, so a table whose
  // records would not fit in it is refused (n * 24 > sh_size + 1, kept free of wrap-around).
  if (count > std::numeric_limits<uint64_t>::max() / kSymbolSize ||
      count * kSymbolSize - 1 > table.sh_size ||
      !WithinImage(image_size, table.sh_offset, count * kSymbolSize)) {
    return std::nullopt;
  }
  return count;
}

Elf_Internal_Sym SymbolAt(std::string_view image, const Elf_Internal_Shdr& table, uint64_t index) {
  return DecodeSymbol(image, table.sh_offset + kSymbolSize * index);
}

KernelNames ReadKernelNames(std::string_view image) {
  KernelNames result;
  ImageLayout layout;
  if (!ReadLayout(image, &layout)) {
    result.refusal = layout.refusal;
    return result;
  }
  const SymbolReading reading =
      ReadKernelSymbols(image, layout.sections.get(), layout.header->e_shnum);
  result.status = reading.status;
  result.refusal = reading.refusal;
  if (reading.status == ReadStatus::kRead && reading.kernels.empty()) {
    result.refusal = Refusal::kNoKernelSymbols;
  }
  result.names.reserve(reading.kernels.size());
  for (const KernelSymbol& kernel : reading.kernels) {
    result.names.emplace_back(kernel.name);
  }
  return result;
}

}  // namespace vorkel::elf
