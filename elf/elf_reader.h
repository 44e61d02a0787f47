// The device binary reader's core: reads a 64-bit little-endian ELF image in place, through a
// read-only view, and names the kernels of its first readable symbol table. The kernel registry
// calls it directly; the exported interface of elf/elf.h is a thin layer over it. Internal to the
// library: never installed, never exported.
//
// The image comes from the application and is trusted in nothing. Every offset and length taken
// from it passes one bounds check before a byte behind it is read, and nothing is ever written to
// it. Names are read where the image holds them; no table is copied.
//
// Allocation: the core allocates only through the standard containers and the plain `new[]`,
// which throw std::bad_alloc when memory runs out; it never uses the non-throwing forms. Every
// count it allocates for has been checked against the image first, so no allocation outgrows a
// small multiple of the image. The exported wrappers turn bad_alloc into their null result; the
// kernel registry's caller turns any exception into a WARNING line.
#ifndef VORKEL_ELF_ELF_READER_H_
#define VORKEL_ELF_ELF_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf/elf.h"

namespace vorkel::elf {

constexpr uint64_t kFileHeaderSize = 64;

// Longest kernel name kept: a name field of KernelEntry keeps one byte for the terminator and
// one spare. Longer names are passed over.
constexpr size_t kMaxNameLength = 254;

// How a reading ended.
enum class ReadStatus {
  kMalformed,          // the image breaks one of the reader's rules: no kernel is taken from it
  kNoFunctionSymbols,  // no readable symbol table, or the first one holds no function symbol
  kRead,               // the kernels were read (a table of functions may still name none)
};

// Why a reading took no kernel from an image: the rule or bound the image broke (a malformed
// image), or what a well-formed image lacks. The reader writes no line; the kernel registry
// puts RefusalText into its own.
enum class Refusal {
  kNone,                       // kernels were read
  kShorterThanFileHeader,      // malformed, as are all below up to kNoReadableSymbolTable
  kSectionHeaderSize,          // e_shentsize is not 64
  kNoSectionHeaders,           // e_shnum is 0
  kSectionHeadersOutside,      // the section header table does not lie in the image
  kSectionLinkOutOfRange,      // a section header's sh_link names no section
  kSectionNamesOutside,        // the section-name table does not lie in the image
  kLoadExtentOverflow,         // an allocated section ends 2^64 bytes or more above the base
  kNoReadableSymbolTable,      // well-formed: no symbol table whose records lie in the image
  kStringTableLinkOutOfRange,  // malformed: the symbol table's sh_link names no section
  kStringTableOutside,         // malformed: its string table does not lie in the image
  kNoFunctionSymbols,          // well-formed: the symbol table holds no function symbol
  kTooManyFunctions,           // malformed: more function symbols than a 32-bit count holds
  kNameOutsideStringTable,     // malformed: a kernel's name starts beyond the string table
  kNoKernelSymbols,            // well-formed: no function is global, visible, named and short
};

// The refusal as a line says it, after "No kernel found in binary ...: ".
const char* RefusalText(Refusal refusal);

// The file header's fields that the exported record reports.
struct FileHeader {
  uint16_t e_type;
  uint16_t e_machine;
  uint64_t e_version;
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint64_t e_flags;
  uint32_t e_ehsize;
  uint32_t e_phentsize;
  uint32_t e_phnum;
  uint32_t e_shentsize;
  uint32_t e_shnum;
  uint32_t e_shstrndx;
};

// What the reading of the file header and the section headers found. A reading that stops keeps
// what it had found until then.
struct ImageLayout {
  std::optional<FileHeader> header;  // absent when the image is shorter than a file header
  // The section headers, e_shnum of them; null when the table does not lie in the image. The
  // decoding stops after a header whose sh_link names no section, and those after it stay zero.
  // An array, so that the exported record can take it over as it is.
  std::unique_ptr<Elf_Internal_Shdr[]> sections;
  // The extent of the allocated sections, counted from the first non-zero address of one.
  uint64_t load_base = 0;
  uint64_t load_extent = 0;
  // Where the shared-object name starts in the image, when the dynamic section names one whose
  // first byte lies in the image.
  std::optional<uint64_t> soname_offset;
  Refusal refusal = Refusal::kNone;  // why ReadLayout returned false
};

// Reads the file header and the section headers, the section names where there are any, the
// load extent and the shared-object name. False when the image is malformed.
bool ReadLayout(std::string_view image, ImageLayout* layout);

// One kernel as the image holds it. The name is a view into the image's string table.
struct KernelSymbol {
  std::string_view name;
  uint64_t value;
  uint64_t size;
};

struct SymbolReading {
  ReadStatus status = ReadStatus::kNoFunctionSymbols;
  // The function symbols of the table read, of every binding, visibility and name. 0 until they
  // are counted: a reading that stops before, or a table whose count does not fit, leaves it 0.
  uint32_t function_count = 0;
  // The global, non-hidden, named functions whose names have at most kMaxNameLength
  // characters, in table order; empty unless the status is kRead.
  std::vector<KernelSymbol> kernels;
  // Why no kernel was taken; kNone when the status is kRead (even when `kernels` is empty).
  Refusal refusal = Refusal::kNoReadableSymbolTable;
};

// Reads the kernels of the first readable symbol table among `sections`. The sections may come
// from anywhere (the exported GetKernels takes them from a record filled by other hands), so
// their links and extents are checked here again.
SymbolReading ReadKernelSymbols(std::string_view image, const Elf_Internal_Shdr* sections,
                                size_t section_count);

// The number of 24-byte symbol records of the symbol table `table`, or nothing when its sizes
// are refused or its records do not lie in an image of `image_size` bytes.
std::optional<uint64_t> SymbolCount(uint64_t image_size, const Elf_Internal_Shdr& table);

// The symbol at `index` of `table`, whose SymbolCount in `image` is more than `index`.
Elf_Internal_Sym SymbolAt(std::string_view image, const Elf_Internal_Shdr& table, uint64_t index);

struct KernelNames {
  ReadStatus status = ReadStatus::kMalformed;
  std::vector<std::string> names;  // as the image holds them, in table order
  // Why `names` is empty: kNoKernelSymbols when the status is kRead; kNone when it is not empty.
  Refusal refusal = Refusal::kNone;
};

// The kernel names of a whole image: the layout, then the kernels of its first readable symbol
// table. Exactly the names that ProcessObject lists in its first kernel_num entries, in the same
// order; the status is kRead exactly when ProcessObject returns an array.
KernelNames ReadKernelNames(std::string_view image);

}  // namespace vorkel::elf

#endif  // VORKEL_ELF_ELF_READER_H_
