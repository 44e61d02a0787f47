#include "tests/elf/elf_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace elftest {

// The stream's failure state after a failed open selects the empty result. An empty file also
// gives an empty string, so callers cannot tell the two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return in ? bytes.str() : std::string();
}

std::string TestObject(const std::string& name) {
  return ReadFile(std::string(ELF_TEST_OBJECT_DIR) + "/" + name);
}

std::vector<std::string> Reading::Names() const {
  std::vector<std::string> names;
  // The null test sits in the loop condition, so a reading without an array yields no names
  // whatever kernel_num holds.
  for (uint32_t i = 0; kernels != nullptr && i < data.kernel_num; ++i) {
    names.emplace_back(kernels[i].name);
  }
  return names;
}

Reading Read(const std::string& image) {
  Reading reading;
  // At least one byte, so that an empty image still has a valid, distinct address.
  reading.image.reset(new char[image.empty() ? 1 : image.size()]);
  std::memcpy(reading.image.get(), image.data(), image.size());
  reading.data.size = image.size();
  reading.kernels.reset(vorkel::elf::ProcessObject(reading.image.get(), &reading.data));
  reading.section_headers.reset(reading.data.section_headers);
  if (std::memcmp(reading.image.get(), image.data(), image.size()) != 0) {
    ADD_FAILURE() << "ProcessObject wrote to the image";
  }
  reading.core = vorkel::elf::ReadKernelNames(std::string_view(reading.image.get(), image.size()));
  const bool core_read = reading.core.status == vorkel::elf::ReadStatus::kRead;
  if (core_read != (reading.kernels != nullptr)) {
    ADD_FAILURE() << "ReadKernelNames " << (core_read ? "read" : "did not read")
                  << " an image for which ProcessObject returned "
                  << (reading.kernels != nullptr ? "an array" : "null");
  }
  // A reason exactly when no kernel was taken.
  if ((reading.core.refusal == vorkel::elf::Refusal::kNone) == reading.core.names.empty()) {
    ADD_FAILURE() << "ReadKernelNames gives " << reading.core.names.size()
                  << " names and the reason: " << vorkel::elf::RefusalText(reading.core.refusal);
  }
  if (reading.core.names != reading.Names()) {
    ADD_FAILURE() << "ReadKernelNames gives " << testing::PrintToString(reading.core.names)
                  << ", ProcessObject " << testing::PrintToString(reading.Names());
  }
  return reading;
}

// Padding bytes count too, not just the fields.
bool IsZero(const vorkel::elf::KernelEntry& entry) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
  for (size_t i = 0; i < sizeof(entry); ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

// The offset is taken before appending. The table starts with one NUL, so a first name "add" gets
// 1 and the next name 5. A repeated name is stored again.
uint32_t StringTable::Add(const std::string& name) {
  const auto offset = static_cast<uint32_t>(data_.size());
  data_ += name;
  data_ += '\0';
  return offset;
}

std::string Symbol(uint32_t name, unsigned char info, unsigned char other, uint16_t shndx,
                   uint64_t value, uint64_t size) {
  Elf64_Sym symbol{};
  symbol.st_name = name;
  symbol.st_info = info;
  symbol.st_other = other;
  symbol.st_shndx = shndx;
  symbol.st_value = value;
  symbol.st_size = size;
  return std::string(reinterpret_cast<const char*>(&symbol), sizeof(symbol));
}

uint32_t ImageBuilder::Add(SectionSpec section) {
  sections_.push_back(std::move(section));
  // The null section takes index 0, so the count after the push is the new section's index: 1 for
  // the first.
  return static_cast<uint32_t>(sections_.size());
}

namespace {

void Align(std::string* image) {
  // Rounds up to a multiple of 8: 70 becomes 72, and 72 stays 72.
  image->resize((image->size() + 7) / 8 * 8, '\0');
}

}  // namespace

std::string ImageBuilder::Build() const {
  StringTable names;
  std::vector<Elf64_Shdr> headers(1);  // the null section
  // Reserves room for the file header, which is written last because e_shoff is known only once
  // all contents are laid out.
  std::string image(sizeof(Elf64_Ehdr), '\0');
  for (const SectionSpec& section : sections_) {
    Align(&image);
    Elf64_Shdr header{};
    header.sh_name = names.Add(section.name);
    header.sh_type = section.type;
    header.sh_flags = section.flags;
    header.sh_addr = section.addr;
    header.sh_offset = image.size();
    header.sh_size = section.data.size();
    header.sh_link = section.link;
    header.sh_addralign = 8;
    header.sh_entsize = section.entsize;
    headers.push_back(header);
    image += section.data;
  }
  Elf64_Shdr names_header{};
  // The table's own name must go in before its size and bytes are taken below.
  names_header.sh_name = names.Add(".shstrtab");
  names_header.sh_type = SHT_STRTAB;
  names_header.sh_offset = image.size();
  names_header.sh_size = names.data().size();
  names_header.sh_addralign = 1;
  headers.push_back(names_header);
  image += names.data();

  Align(&image);
  Elf64_Ehdr file{};
  std::memcpy(file.e_ident, ELFMAG, SELFMAG);
  file.e_ident[EI_CLASS] = ELFCLASS64;
  file.e_ident[EI_DATA] = ELFDATA2LSB;
  file.e_ident[EI_VERSION] = EV_CURRENT;
  file.e_type = ET_REL;
  file.e_machine = EM_X86_64;
  file.e_version = EV_CURRENT;
  file.e_shoff = image.size();
  file.e_ehsize = sizeof(Elf64_Ehdr);
  file.e_shentsize = sizeof(Elf64_Shdr);
  file.e_shnum = static_cast<uint16_t>(headers.size());
  file.e_shstrndx = static_cast<uint16_t>(headers.size() - 1);
  for (const Elf64_Shdr& header : headers) {
    image.append(reinterpret_cast<const char*>(&header), sizeof(header));
  }
  SetFileHeader(&image, file);
  return image;
}

std::string KernelImage(const std::vector<SymbolSpec>& symbols) {
  StringTable strings;
  // The section index is given as 0 because Symbol defaults to 1.
  std::string table = Symbol(0, 0, 0, 0);
  for (const SymbolSpec& symbol : symbols) {
    const uint32_t name = symbol.name.empty() ? 0 : strings.Add(symbol.name);
    table += Symbol(name, symbol.info, symbol.other, 1, symbol.value, symbol.size);
  }
  ImageBuilder builder;
  builder.Add({".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0, std::string(64, '\xc3')});
  // Link 3 is the index .strtab gets as the third section added; inserting a section before it
  // means changing this number. Likewise, the symbols' section index 1 is .text.
  builder.Add({".symtab", SHT_SYMTAB, 0, 0, table, 3, sizeof(Elf64_Sym)});
  builder.Add({".strtab", SHT_STRTAB, 0, 0, strings.data()});
  return builder.Build();
}

Elf64_Ehdr FileHeader(const std::string& image) {
  return Load<Elf64_Ehdr>(image, 0);
}

void SetFileHeader(std::string* image, const Elf64_Ehdr& header) {
  Store(image, 0, header);
}

Elf64_Shdr SectionHeader(const std::string& image, size_t index) {
  // e_shoff is read from the image on each call, so a patched file header redirects later lookups.
  return Load<Elf64_Shdr>(image, FileHeader(image).e_shoff + index * sizeof(Elf64_Shdr));
}

void SetSectionHeader(std::string* image, size_t index, const Elf64_Shdr& header) {
  Store(image, FileHeader(*image).e_shoff + index * sizeof(Elf64_Shdr), header);
}

// The first match wins. In a built image the null section's name is empty, so an empty name finds
// index 0.
int FindSection(const std::string& image, const std::string& name) {
  const Elf64_Ehdr file = FileHeader(image);
  const Elf64_Shdr names = SectionHeader(image, file.e_shstrndx);
  for (int i = 0; i < file.e_shnum; ++i) {
    const Elf64_Shdr section = SectionHeader(image, static_cast<size_t>(i));
    if (name == image.c_str() + names.sh_offset + section.sh_name) {
      return i;
    }
  }
  return -1;
}

void PatchSection(std::string* image, const std::string& name,
                  const std::function<void(Elf64_Shdr*)>& change) {
  const int index = FindSection(*image, name);
  // Rejects index 0 as well as -1, so the null section can be changed only through PatchSectionAt.
  if (index <= 0) {
    ADD_FAILURE() << "no section " << name;
    return;
  }
  PatchSectionAt(image, static_cast<size_t>(index), change);
}

void PatchSectionAt(std::string* image, size_t index,
                    const std::function<void(Elf64_Shdr*)>& change) {
  Elf64_Shdr section = SectionHeader(*image, index);
  // The callback edits a copy; the image changes only when it has returned.
  change(&section);
  SetSectionHeader(image, index, section);
}

}  // namespace elftest
