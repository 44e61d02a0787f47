// Helpers for the reader's tests: reading an image the way the kernel registry does, building
// small ELF images section by section, and patching fields of built or compiled images. The
// layouts come from the system's <elf.h>, independently of the reader's own decoding.
#ifndef VORKEL_TESTS_ELF_ELF_TEST_SUPPORT_H_
#define VORKEL_TESTS_ELF_ELF_TEST_SUPPORT_H_

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "elf/elf.h"
#include "elf/elf_reader.h"

namespace elftest {

// The whole file, or an empty string when it cannot be read.
std::string ReadFile(const std::string& path);

// A compiled test object by its file name.
std::string TestObject(const std::string& name);

// One reading of an image, by the exported ProcessObject and by the core. The image lives in a
// heap block of exactly its length, so that a read past its end is caught by the address
// sanitizer; the block is kept because the soname points into it.
struct Reading {
  std::unique_ptr<char[]> image;
  vorkel::elf::rtElfData data{};
  std::unique_ptr<vorkel::elf::Elf_Internal_Shdr[]> section_headers;
  std::unique_ptr<vorkel::elf::KernelEntry[]> kernels;
  vorkel::elf::KernelNames core;  // what ReadKernelNames gives for the same block

  // The names of the first kernel_num entries.
  std::vector<std::string> Names() const;
};

// Reads `image` with ProcessObject as the registry once did (zeroed record, size set) and takes
// over what it hands back, then with the core's ReadKernelNames as the registry does now.
// Records a test failure when the image was written to, or when the two readings disagree: the
// core must read an array exactly when ProcessObject returns one, and the same names.
Reading Read(const std::string& image);

// True when every byte of the entry is zero.
bool IsZero(const vorkel::elf::KernelEntry& entry);

// A string table: starts with the empty name, as in every ELF object.
class StringTable {
 public:
  uint32_t Add(const std::string& name);
  const std::string& data() const { return data_; }

 private:
  std::string data_ = std::string(1, '\0');
};

// One 24-byte ELF64 symbol.
std::string Symbol(uint32_t name, unsigned char info, unsigned char other = STV_DEFAULT,
                   uint16_t shndx = 1, uint64_t value = 0, uint64_t size = 0);

struct SectionSpec {
  SectionSpec(std::string name_in, uint32_t type_in, uint64_t flags_in = 0, uint64_t addr_in = 0,
              std::string data_in = std::string(), uint32_t link_in = 0, uint64_t entsize_in = 0)
      : name(std::move(name_in)),
        type(type_in),
        flags(flags_in),
        addr(addr_in),
        data(std::move(data_in)),
        link(link_in),
        entsize(entsize_in) {}

  std::string name;
  uint32_t type;
  uint64_t flags;
  uint64_t addr;
  std::string data;
  uint32_t link;
  uint64_t entsize;
};

// Lays out a 64-bit little-endian ELF image: the file header, the section contents (8-byte
// aligned), the section-name table, then the section headers. Section 0 is the null section;
// the section-name table comes last.
class ImageBuilder {
 public:
  // Returns the index that the section will have.
  uint32_t Add(SectionSpec section);
  std::string Build() const;

 private:
  std::vector<SectionSpec> sections_;
};

// A symbol to put into KernelImage's symbol table.
struct SymbolSpec {
  std::string name;
  unsigned char info;
  unsigned char other = STV_DEFAULT;
  uint64_t value = 0;
  uint64_t size = 0;
};

// An image with a .text section, one symbol table holding the null symbol followed by
// `symbols`, and its string table.
std::string KernelImage(const std::vector<SymbolSpec>& symbols);

template <typename T>
T Load(const std::string& image, size_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

template <typename T>
void Store(std::string* image, size_t offset, const T& value) {
  std::memcpy(image->data() + offset, &value, sizeof(T));
}

Elf64_Ehdr FileHeader(const std::string& image);
void SetFileHeader(std::string* image, const Elf64_Ehdr& header);
Elf64_Shdr SectionHeader(const std::string& image, size_t index);
void SetSectionHeader(std::string* image, size_t index, const Elf64_Shdr& header);
// The index of the section of that name, or -1.
int FindSection(const std::string& image, const std::string& name);
// Changes the header of the section of that name (a test failure when there is none), or of
// the section at that index.
void PatchSection(std::string* image, const std::string& name,
                  const std::function<void(Elf64_Shdr*)>& change);
void PatchSectionAt(std::string* image, size_t index,
                    const std::function<void(Elf64_Shdr*)>& change);

}  // namespace elftest

#endif  // VORKEL_TESTS_ELF_ELF_TEST_SUPPORT_H_
