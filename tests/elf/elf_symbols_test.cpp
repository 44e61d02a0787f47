// Which symbols become kernels, which symbol table is read, and how the string table and the
// symbol sizes are checked; on images built symbol by symbol.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "tests/elf/elf_test_support.h"

namespace {

using elftest::FindSection;
using elftest::ImageBuilder;
using elftest::KernelImage;
using elftest::PatchSection;
using elftest::Read;
using elftest::SectionHeader;
using elftest::SetSectionHeader;
using elftest::StringTable;
using elftest::Symbol;
using elftest::SymbolSpec;
using vorkel::elf::Elf_Internal_Shdr;
using vorkel::elf::Elf_Internal_Sym;
using vorkel::elf::Get64bitElfSymbols;
using vorkel::elf::Refusal;
using vorkel::elf::rtElfData;
using Names = std::vector<std::string>;

constexpr unsigned char kGlobalFunc = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(Symbols, MixedTableInTableOrder) {
  const elftest::Reading reading = Read(KernelImage({
      {"a_1", kGlobalFunc, STV_DEFAULT, 0x1'0000'0010, 0x2'0000'0020},
      {"b_2", kGlobalFunc, STV_DEFAULT, 0x30, 0x8},
      {"d", ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT)},
      {"e", ELF64_ST_INFO(STB_LOCAL, STT_FUNC)},
      {"c", kGlobalFunc, STV_HIDDEN},
  }));
  ASSERT_NE(reading.kernels, nullptr);
  EXPECT_EQ(reading.Names(), (Names{"a_1", "b_2"}));
  EXPECT_EQ(reading.data.kernel_num, 2u);
  EXPECT_EQ(reading.data.function_symbol_count, 4u);
  // Value and size keep their low 32 bits.
  EXPECT_EQ(reading.kernels[0].value, 0x10u);
  EXPECT_EQ(reading.kernels[0].size, 0x20u);
  EXPECT_EQ(reading.kernels[1].value, 0x30u);
  EXPECT_EQ(reading.kernels[1].size, 0x8u);
  EXPECT_TRUE(elftest::IsZero(reading.kernels[2]));
  EXPECT_TRUE(elftest::IsZero(reading.kernels[3]));
}

TEST(Symbols, OnlyGlobalNonHiddenNamedFunctionsAreKernels) {
  const std::vector<SymbolSpec> symbols = {
      {"global", kGlobalFunc},
      {"weak", ELF64_ST_INFO(STB_WEAK, STT_FUNC)},
      {"local", ELF64_ST_INFO(STB_LOCAL, STT_FUNC)},
      {"unique", ELF64_ST_INFO(STB_GNU_UNIQUE, STT_FUNC)},
      {"hidden", kGlobalFunc, STV_HIDDEN},
      {"internal", kGlobalFunc, STV_INTERNAL},
      {"protected", kGlobalFunc, STV_PROTECTED},
      // Only the low two bits of st_other are the visibility.
      {"hidden_flagged", kGlobalFunc, 0x80 | STV_HIDDEN},
      {"default_flagged", kGlobalFunc, 0xfc},
      {"object", ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT)},
      {"notype", ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE)},
      {"ifunc", ELF64_ST_INFO(STB_GLOBAL, STT_GNU_IFUNC)},
      {"", kGlobalFunc},  // st_name 0: no name
      {"last", kGlobalFunc},
  };
  const elftest::Reading reading = Read(KernelImage(symbols));
  ASSERT_NE(reading.kernels, nullptr);
  EXPECT_EQ(reading.Names(), (Names{"global", "internal", "protected", "default_flagged", "last"}));
  // Every function symbol counts, whatever its binding or name.
  EXPECT_EQ(reading.data.function_symbol_count, 11u);
  EXPECT_EQ(reading.core.refusal, Refusal::kNone);
  // Functions, none of them a kernel: a well-formed image that names no launch.
  const elftest::Reading none = Read(KernelImage(
      {{"local", ELF64_ST_INFO(STB_LOCAL, STT_FUNC)}, {"hidden", kGlobalFunc, STV_HIDDEN}}));
  EXPECT_EQ(none.core.status, vorkel::elf::ReadStatus::kRead);
  EXPECT_EQ(none.core.refusal, Refusal::kNoKernelSymbols);
}

// Images with several symbol tables, each with its own string table holding one kernel named
// after the table.
class SymbolTables : public testing::Test {
 protected:
  // Adds a symbol table and its string table; returns the symbol table's section name.
  std::string AddTable(ImageBuilder* builder, const std::string& kernel,
                       uint32_t type = SHT_SYMTAB) {
    StringTable strings;
    const std::string table =
        Symbol(0, 0, 0, 0) + Symbol(strings.Add(kernel), kGlobalFunc, STV_DEFAULT, 1, 0x10, 4);
    const std::string name = ".symtab_" + kernel;
    const uint32_t strtab = builder->Add({".strtab_" + kernel, SHT_STRTAB, 0, 0, strings.data()});
    builder->Add({name, type, 0, 0, table, strtab, sizeof(Elf64_Sym)});
    return name;
  }
};

TEST_F(SymbolTables, FirstReadableTableIsUsed) {
  ImageBuilder builder;
  AddTable(&builder, "first");
  AddTable(&builder, "second");
  EXPECT_EQ(Read(builder.Build()).Names(), (Names{"first"}));
}

TEST_F(SymbolTables, UnreadableTablesArePassedOver) {
  const std::vector<std::function<void(std::string*, const std::string&)>> breakages = {
      // Symbols running past the end of the image.
      [](std::string* i, const std::string& t) {
        PatchSection(i, t, [&](Elf64_Shdr* s) { s->sh_offset = i->size() - 30; });
      },
      // Symbols whose end wraps around.
      [](std::string* i, const std::string& t) {
        PatchSection(i, t, [](Elf64_Shdr* s) { s->sh_offset = kMax - 20; });
      },
      // An entry size of 0 is not even tried.
      [](std::string* i, const std::string& t) {
        PatchSection(i, t, [](Elf64_Shdr* s) { s->sh_entsize = 0; });
      },
      // Entries larger than the table.
      [](std::string* i, const std::string& t) {
        PatchSection(i, t, [](Elf64_Shdr* s) { s->sh_entsize = s->sh_size + 1; });
      },
  };
  for (size_t b = 0; b < breakages.size(); ++b) {
    ImageBuilder builder;
    const std::string first = AddTable(&builder, "first");
    AddTable(&builder, "second");
    std::string image = builder.Build();
    breakages[b](&image, first);
    EXPECT_EQ(Read(image).Names(), (Names{"second"})) << "breakage " << b;
  }
}

TEST_F(SymbolTables, StringTableOfTheFirstReadableTableOutsideTheImageGivesNull) {
  ImageBuilder builder;
  const std::string first = AddTable(&builder, "first");
  AddTable(&builder, "second");
  std::string image = builder.Build();
  const int strtab = static_cast<int>(SectionHeader(image, FindSection(image, first)).sh_link);
  Elf64_Shdr section = SectionHeader(image, static_cast<size_t>(strtab));
  section.sh_size = image.size() - section.sh_offset + 1;
  SetSectionHeader(&image, static_cast<size_t>(strtab), section);
  const elftest::Reading reading = Read(image);
  EXPECT_EQ(reading.kernels, nullptr);
  EXPECT_EQ(reading.core.refusal, Refusal::kStringTableOutside);
}

TEST_F(SymbolTables, FirstReadableTableWithoutFunctionsGivesNull) {
  ImageBuilder builder;
  StringTable strings;
  const std::string data_only =
      Symbol(0, 0, 0, 0) + Symbol(strings.Add("object"), ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT));
  const uint32_t strtab = builder.Add({".strtab", SHT_STRTAB, 0, 0, strings.data()});
  builder.Add({".symtab", SHT_SYMTAB, 0, 0, data_only, strtab, sizeof(Elf64_Sym)});
  AddTable(&builder, "second");
  const elftest::Reading reading = Read(builder.Build());
  EXPECT_EQ(reading.kernels, nullptr);
  EXPECT_EQ(reading.core.refusal, Refusal::kNoFunctionSymbols);
}

TEST_F(SymbolTables, DynamicSymbolTableIsNotRead) {
  ImageBuilder builder;
  AddTable(&builder, "dynamic", SHT_DYNSYM);
  AddTable(&builder, "full");
  EXPECT_EQ(Read(builder.Build()).Names(), (Names{"full"}));

  ImageBuilder dynamic_only;
  AddTable(&dynamic_only, "dynamic", SHT_DYNSYM);
  const elftest::Reading reading = Read(dynamic_only.Build());
  EXPECT_EQ(reading.kernels, nullptr);
  EXPECT_EQ(reading.core.refusal, Refusal::kNoReadableSymbolTable);
}

// One symbol table over a hand-made string table.
std::string ImageWithStrings(const std::string& strings, const std::vector<uint32_t>& names) {
  std::string table = Symbol(0, 0, 0, 0);
  for (uint32_t name : names) {
    table += Symbol(name, kGlobalFunc);
  }
  ImageBuilder builder;
  const uint32_t strtab = builder.Add({".strtab", SHT_STRTAB, 0, 0, strings});
  builder.Add({".symtab", SHT_SYMTAB, 0, 0, table, strtab, sizeof(Elf64_Sym)});
  return builder.Build();
}

TEST(StringTable, EmptyTableGivesAnArrayWithoutKernels) {
  const elftest::Reading reading = Read(ImageWithStrings("", {1, 5}));
  ASSERT_NE(reading.kernels, nullptr);
  EXPECT_EQ(reading.data.kernel_num, 0u);
  EXPECT_EQ(reading.data.function_symbol_count, 2u);
  EXPECT_TRUE(elftest::IsZero(reading.kernels[0]));
  EXPECT_TRUE(elftest::IsZero(reading.kernels[1]));
  EXPECT_EQ(reading.core.refusal, Refusal::kNoKernelSymbols);
}

TEST(StringTable, NameOffsetBeyondTheTableGivesNull) {
  const std::string strings("\0ok\0", 4);
  for (uint32_t beyond : {5u, 0xffffffffu}) {
    const elftest::Reading reading = Read(ImageWithStrings(strings, {1, beyond}));
    EXPECT_EQ(reading.kernels, nullptr);
    EXPECT_EQ(reading.core.refusal, Refusal::kNameOutsideStringTable);
  }
  // An offset equal to the table's size reaches the copy's own terminator: the empty text.
  const elftest::Reading at_end = Read(ImageWithStrings(strings, {1, 4}));
  EXPECT_EQ(at_end.Names(), (Names{"ok", ""}));
}

TEST(StringTable, UnterminatedTableEndsAtItsLastByte) {
  const std::string name_254(254, 'n');
  const elftest::Reading reading =
      Read(ImageWithStrings(std::string("\0ab\0", 4) + name_254, {1, 4}));
  EXPECT_EQ(reading.Names(), (Names{"ab", name_254}));
  const elftest::Reading longer =
      Read(ImageWithStrings(std::string("\0ab\0", 4) + name_254 + "n", {4, 1}));
  EXPECT_EQ(longer.Names(), (Names{"ab"}));
}

TEST(StringTable, NameEndsAtTheTableEndWhateverFollowsIt) {
  // The table is cut after "cdef"; the bytes after it belong to no string table.
  std::string image = ImageWithStrings(std::string("\0ab\0cdefXYZ\0", 12), {1, 4});
  PatchSection(&image, ".strtab", [](Elf64_Shdr* s) { s->sh_size = 8; });
  EXPECT_EQ(Read(image).Names(), (Names{"ab", "cdef"}));
}

// Get64bitElfSymbols on its own, over a buffer of symbols.
class SymbolReader : public testing::Test {
 protected:
  void SetUp() override {
    bytes_ = Symbol(0, 0, 0, 0) +
             Symbol(0x01020304, 0x12, 0x03, 0xfff1, 0x1122334455667788, 0x99aabbccddeeff00);
    bytes_ += Symbol(7, kGlobalFunc);
    data_.image = bytes_.data();
    data_.size = bytes_.size();
  }
  Elf_Internal_Shdr Table(uint64_t size, uint64_t entsize, uint64_t offset = 0) const {
    Elf_Internal_Shdr section{};
    section.sh_type = SHT_SYMTAB;
    section.sh_offset = offset;
    section.sh_size = size;
    section.sh_entsize = entsize;
    return section;
  }

  std::string bytes_;
  rtElfData data_{};
};

TEST_F(SymbolReader, DecodesEveryField) {
  const Elf_Internal_Shdr table = Table(72, 24);
  unsigned long count = 99;
  const std::unique_ptr<Elf_Internal_Sym[]> symbols = Get64bitElfSymbols(&data_, &table, &count);
  ASSERT_NE(symbols, nullptr);
  ASSERT_EQ(count, 3u);
  const Elf_Internal_Sym& symbol = symbols[1];
  EXPECT_EQ(symbol.st_name, 0x01020304u);
  EXPECT_EQ(symbol.st_info, 0x12);
  EXPECT_EQ(symbol.st_other, 0x03);
  EXPECT_EQ(symbol.st_target_internal, 0);
  EXPECT_EQ(symbol.st_shndx, 0xfff1u);
  EXPECT_EQ(symbol.st_value, 0x1122334455667788u);
  EXPECT_EQ(symbol.st_size, 0x99aabbccddeeff00u);
  EXPECT_EQ(symbols[2].st_name, 7u);
}

TEST_F(SymbolReader, NullArgumentsLeaveTheCountAlone) {
  const Elf_Internal_Shdr table = Table(72, 24);
  unsigned long count = 99;
  EXPECT_EQ(Get64bitElfSymbols(nullptr, &table, &count), nullptr);
  EXPECT_EQ(Get64bitElfSymbols(&data_, nullptr, &count), nullptr);
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(Get64bitElfSymbols(&data_, &table, nullptr), nullptr);
}

struct TableShape {
  uint64_t size;
  uint64_t entsize;
  uint64_t offset;
  long symbols;  // -1: refused
};

TEST_F(SymbolReader, ChecksSizesBeforeReading) {
  const TableShape shapes[] = {
      {72, 24, 0, 3},
      {71, 24, 0, 2},  // the partial last record is not read
      {48, 24, 24, 2},
      {72, 36, 0, 2},   // larger entries: still 24-byte records from the table's start
      {23, 23, 0, 1},   // 24 is not more than 23 + 1
      {16, 16, 0, -1},  // 24 > 16 + 1
      {72, 8, 0, -1},
      {0, 24, 0, -1},
      {24, 0, 0, -1},
      {24, 48, 0, -1},  // entry size above the table's size
      {72, 24, 8, -1},  // runs past the end by 8 bytes
      {24, 24, 72, -1},
      {24, 24, kMax - 10, -1},
      {kMax, 1, 0, -1},  // a huge count is refused before anything is allocated
      {kMax, 24, 0, -1},
      {kMax - kMax % 24, 24, 0, -1},
  };
  for (const TableShape& shape : shapes) {
    const Elf_Internal_Shdr table = Table(shape.size, shape.entsize, shape.offset);
    unsigned long count = 99;
    const auto symbols = Get64bitElfSymbols(&data_, &table, &count);
    if (shape.symbols < 0) {
      EXPECT_EQ(symbols, nullptr) << shape.size << "/" << shape.entsize << "@" << shape.offset;
      EXPECT_EQ(count, 0u);
    } else {
      EXPECT_NE(symbols, nullptr) << shape.size << "/" << shape.entsize << "@" << shape.offset;
      EXPECT_EQ(count, static_cast<unsigned long>(shape.symbols));
    }
  }
}

TEST(GetKernels, RefusesARecordWithoutSections) {
  rtElfData data{};
  EXPECT_EQ(vorkel::elf::GetKernels(nullptr), nullptr);
  EXPECT_EQ(vorkel::elf::GetKernels(&data), nullptr);
}

// GetKernels on a record whose section headers were changed after ProcessObject had checked
// them, as a record filled by other hands may hold them.
TEST(GetKernels, ChecksTheLinksAndExtentsOfARecordFilledByOtherHands) {
  const std::string image = KernelImage({{"k_1", kGlobalFunc}});
  const int symtab = FindSection(image, ".symtab");
  const int strtab = FindSection(image, ".strtab");
  // Each change with the reason the core gives for the changed sections.
  const std::vector<std::pair<std::function<void(rtElfData*)>, Refusal>> changes = {
      {[&](rtElfData* d) { d->section_headers[symtab].sh_link = d->e_shnum; },
       Refusal::kStringTableLinkOutOfRange},
      {[&](rtElfData* d) { d->section_headers[symtab].sh_link = 0xffffffff; },
       Refusal::kStringTableLinkOutOfRange},
      // The record claims the sections up to the symbol table only: its link names none.
      {[&](rtElfData* d) { d->e_shnum = static_cast<uint32_t>(strtab); },
       Refusal::kStringTableLinkOutOfRange},
      {[&](rtElfData* d) { d->section_headers[strtab].sh_offset = d->size; },
       Refusal::kStringTableOutside},
      {[&](rtElfData* d) { d->section_headers[strtab].sh_size = kMax; },
       Refusal::kStringTableOutside},
  };
  for (size_t c = 0; c < changes.size(); ++c) {
    elftest::Reading reading = Read(image);
    ASSERT_EQ(reading.Names(), (Names{"k_1"}));
    changes[c].first(&reading.data);
    EXPECT_EQ(
        vorkel::elf::ReadKernelSymbols(std::string_view(reading.data.image, reading.data.size),
                                       reading.data.section_headers, reading.data.e_shnum)
            .refusal,
        changes[c].second)
        << "change " << c;
    reading.data.kernel_num = 0;
    const std::unique_ptr<vorkel::elf::KernelEntry[]> kernels(
        vorkel::elf::GetKernels(&reading.data));
    EXPECT_EQ(kernels, nullptr) << "change " << c;
    EXPECT_EQ(reading.data.kernel_num, 0u) << "change " << c;
  }
}

}  // namespace
