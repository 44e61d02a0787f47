// The reader on compiled objects and on images broken in their file header, their section
// headers and their load addresses. The dynamic section's tests are in elf_soname_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <functional>
#include <limits>
#include <ostream>

#include "tests/elf/elf_test_support.h"

namespace {

using elftest::FileHeader;
using elftest::FindSection;
using elftest::PatchSection;
using elftest::PatchSectionAt;
using elftest::Read;
using elftest::SectionHeader;
using elftest::SetFileHeader;
using elftest::SetSectionHeader;
using elftest::TestObject;
using vorkel::elf::KernelEntry;
using vorkel::elf::ProcessObject;
using vorkel::elf::Refusal;
using vorkel::elf::RefusalText;
using vorkel::elf::rtElfData;
using Names = std::vector<std::string>;

TEST(CompiledObject, ListsGlobalNonHiddenFunctionsAndCountsAllFunctions) {
  // a_1, b_2 global functions; d a global object; e a local function; c hidden.
  const std::string image = TestObject("mixed.o");
  ASSERT_FALSE(image.empty());
  const elftest::Reading reading = Read(image);
  ASSERT_NE(reading.kernels, nullptr);
  EXPECT_EQ(reading.Names(), (Names{"a_1", "b_2"}));
  EXPECT_EQ(reading.data.kernel_num, 2u);
  EXPECT_EQ(reading.data.function_symbol_count, 4u);
  // The test reads one slot per function symbol, four here. Kernels are packed from the front, so
  // the two functions that are no kernels leave slots 2 and 3 over, and those must hold zeros
  // instead of stale heap bytes.
  EXPECT_TRUE(elftest::IsZero(reading.kernels[2]));
  EXPECT_TRUE(elftest::IsZero(reading.kernels[3]));
  // The rest of each name field is zero.
  for (size_t i = 4; i < sizeof(KernelEntry::name); ++i) {
    // Both names have three characters and a terminator at index 3, so the check of the padding
    // starts at index 4.
    ASSERT_EQ(reading.kernels[0].name[i], '\0') << i;
  }
  EXPECT_GT(reading.kernels[0].size, 0u);
  EXPECT_EQ(reading.kernels[0].reserved, 0u);
  EXPECT_EQ(reading.data.soname, nullptr);
}

TEST(CompiledObject, FillsTheRecordFromTheFileHeader) {
  const std::string image = TestObject("mixed.o");
  ASSERT_FALSE(image.empty());
  const elftest::Reading reading = Read(image);
  const Elf64_Ehdr file = FileHeader(image);
  EXPECT_EQ(reading.data.image, reading.image.get());
  // The cursor rests just behind the 64-byte file header, while the image pointer above is the
  // caller's own block and not a copy of it.
  EXPECT_EQ(reading.data.cursor, reading.image.get() + 64);
  EXPECT_EQ(reading.data.e_type, ET_REL);
  EXPECT_EQ(reading.data.e_machine, file.e_machine);
  EXPECT_EQ(reading.data.e_version, file.e_version);
  EXPECT_EQ(reading.data.e_shoff, file.e_shoff);
  EXPECT_EQ(reading.data.e_shnum, file.e_shnum);
  EXPECT_EQ(reading.data.e_shstrndx, file.e_shstrndx);
  EXPECT_EQ(reading.data.e_ehsize, 64u);
  ASSERT_NE(reading.data.section_headers, nullptr);
  const int text = FindSection(image, ".text");
  // Section 0 is the reserved null entry in ELF, so a real .text has an index of at least 1. The
  // assertion also keeps a failed lookup from being used as an index below.
  ASSERT_GT(text, 0);
  EXPECT_EQ(reading.data.section_headers[text].sh_offset, SectionHeader(image, text).sh_offset);
  EXPECT_EQ(reading.data.section_headers[text].sh_flags, SectionHeader(image, text).sh_flags);
  // The identification bytes are not carried over: the image starts with the ELF magic, yet the
  // record's field stays zero.
  for (unsigned char byte : reading.data.e_ident) {
    EXPECT_EQ(byte, 0);
  }
}

TEST(CompiledObject, WeakIsNoKernelInternalAndProtectedAre) {
  const elftest::Reading reading = Read(TestObject("visibility.o"));
  ASSERT_NE(reading.kernels, nullptr);
  // Compilers differ in where the directive's symbol lands in the table.
  Names names = reading.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"first", "internal_one", "last", "protected_one"}));
  // Five functions are counted but four are listed: the weak one still counts as a function
  // symbol.
  EXPECT_EQ(reading.data.function_symbol_count, 5u);
}

TEST(CompiledObject, NamesUpTo254CharactersAreKeptLongerOnesPassedOver) {
  const elftest::Reading reading = Read(TestObject("names.o"));
  ASSERT_NE(reading.kernels, nullptr);
  const std::string name_253 = "k253_" + std::string(248, 'x');
  const std::string name_254 = "k254_" + std::string(249, 'x');
  // The prefix has 5 characters, so 5 + 248 gives 253 and 5 + 249 gives 254. This guards the
  // arithmetic of the expected names, not the reader.
  ASSERT_EQ(name_253.size(), 253u);
  // The 255- and 256-character names leave no gap: the next kernel takes their place.
  EXPECT_EQ(reading.Names(), (Names{name_253, "after_255", name_254, "last_one"}));
  EXPECT_EQ(reading.data.function_symbol_count, 6u);
  // Six functions less the two overlong ones leave four kernels, so the unused slots are the last
  // two, 4 and 5, and not the positions of the skipped symbols.
  EXPECT_TRUE(elftest::IsZero(reading.kernels[4]));
  EXPECT_TRUE(elftest::IsZero(reading.kernels[5]));
}

TEST(CompiledObject, NoFunctionSymbolGivesNull) {
  const elftest::Reading reading = Read(TestObject("nofunc.o"));
  EXPECT_EQ(reading.kernels, nullptr);
  EXPECT_EQ(reading.data.kernel_num, 0u);
  EXPECT_EQ(reading.data.function_symbol_count, 0u);
  // The section headers are handed out even though there is no kernel, so a null result does not
  // mean that the record is empty. The caller still has them to release.
  EXPECT_NE(reading.data.section_headers, nullptr);
  EXPECT_EQ(reading.core.refusal, Refusal::kNoFunctionSymbols);
}

TEST(CompiledObject, RelocatableObjectKeepsLoadBaseZero) {
  const std::string image = TestObject("mixed.o");
  const elftest::Reading reading = Read(image);
  EXPECT_EQ(reading.data.load_base, 0u);
  uint64_t last_allocated = 0;
  // With every address at 0, each allocated section that is not empty replaces the extent of the
  // one before. The loop therefore keeps the last size, not the largest.
  for (int i = 0; i < FileHeader(image).e_shnum; ++i) {
    const Elf64_Shdr section = SectionHeader(image, static_cast<size_t>(i));
    if ((section.sh_flags & SHF_ALLOC) != 0 && section.sh_size != 0) {
      last_allocated = section.sh_size;
    }
  }
  // Without this, an object with no allocated bytes would make the comparison below pass as 0
  // against 0.
  ASSERT_NE(last_allocated, 0u);
  EXPECT_EQ(reading.data.load_extent, last_allocated);
}

TEST(ProcessObject, NullImageOrRecordGivesNull) {
  rtElfData data{};
  // A plausible size makes the null pointer itself the reason for the refusal, not an image of
  // length 0.
  data.size = 4096;
  EXPECT_EQ(ProcessObject(nullptr, &data), nullptr);
  EXPECT_EQ(data.section_headers, nullptr);
  std::string image = TestObject("mixed.o");
  EXPECT_EQ(ProcessObject(image.data(), nullptr), nullptr);
}

// A compiled object changed in one place; every change makes the reading fail, for its own
// reason.
struct Breakage {
  // Also the source of the test's name, so two cases must still differ once their spaces and signs
  // have become underscores.
  const char* what;
  Refusal refusal;  // the rule the change breaks, or what the image then lacks
  std::function<void(std::string*)> apply;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay in the same
// one as Breakage. Otherwise a failure would print the struct's raw bytes.
void PrintTo(const Breakage& breakage, std::ostream* out) {
  *out << breakage.what;
}

class BrokenObject : public testing::TestWithParam<Breakage> {};

TEST_P(BrokenObject, GivesNull) {
  std::string image = TestObject("mixed.o");
  ASSERT_FALSE(image.empty());
  // The untouched image must read first; only then can the null result below be put down to the
  // change.
  ASSERT_NE(Read(image).kernels, nullptr);
  GetParam().apply(&image);
  const elftest::Reading reading = Read(image);
  EXPECT_EQ(reading.kernels, nullptr);
  EXPECT_EQ(reading.data.kernel_num, 0u);
  EXPECT_EQ(reading.core.refusal, GetParam().refusal)
      << "the reader says: " << RefusalText(reading.core.refusal);
  // The malformed images are told from the well-formed ones without kernels.
  const bool well_formed = GetParam().refusal == Refusal::kNoReadableSymbolTable;
  // The four symbol-table cases (outside the image, entry size 16, entry size 0, no table) expect
  // the status kNoFunctionSymbols, the others kMalformed.
  EXPECT_EQ(reading.core.status, well_formed ? vorkel::elf::ReadStatus::kNoFunctionSymbols
                                             : vorkel::elf::ReadStatus::kMalformed);
}

// Works on a copy of the header and writes it back, so the image must still hold the whole header
// when this is called.
void PatchHeader(std::string* image, const std::function<void(Elf64_Ehdr*)>& change) {
  Elf64_Ehdr file = FileHeader(*image);
  change(&file);
  SetFileHeader(image, file);
}

// Adding to values near this one wraps: a section header offset of kMax - 63 plus one 64-byte
// header is 0, which a plain comparison of the sum with the image size would let through.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The lengths sit on the limits: 63 bytes miss the file header by one, while 64 pass that check
// and fail at the section headers. The first cut leaves two whole section headers and 10 bytes of
// the third. The second removes one byte and so relies on the section headers being the last thing
// in the file.
INSTANTIATE_TEST_SUITE_P(
    ReaderRefuses, BrokenObject,
    testing::Values(
        Breakage{"empty", Refusal::kShorterThanFileHeader, [](std::string* i) { i->clear(); }},
        Breakage{"one byte", Refusal::kShorterThanFileHeader, [](std::string* i) { i->resize(1); }},
        Breakage{"63 bytes", Refusal::kShorterThanFileHeader,
                 [](std::string* i) { i->resize(63); }},
        Breakage{"only the file header", Refusal::kSectionHeadersOutside,
                 [](std::string* i) { i->resize(64); }},
        Breakage{"cut in the section headers", Refusal::kSectionHeadersOutside,
                 [](std::string* i) { i->resize(FileHeader(*i).e_shoff + 64 * 2 + 10); }},
        Breakage{"cut in the last section header", Refusal::kSectionHeadersOutside,
                 [](std::string* i) { i->resize(i->size() - 1); }},
        Breakage{
            "section header size 40", Refusal::kSectionHeaderSize,
            [](std::string* i) { PatchHeader(i, [](Elf64_Ehdr* h) { h->e_shentsize = 40; }); }},
        Breakage{"no sections", Refusal::kNoSectionHeaders,
                 [](std::string* i) { PatchHeader(i, [](Elf64_Ehdr* h) { h->e_shnum = 0; }); }},
        Breakage{"section headers past the end", Refusal::kSectionHeadersOutside,
                 [](std::string* i) {
                   // The offset itself lies inside the image, but 63 bytes remain where a single
                   // header needs 64. A check of the offset alone would miss it.
                   PatchHeader(i, [&](Elf64_Ehdr* h) { h->e_shoff = i->size() - 63; });
                 }},
        Breakage{
            "section header offset wrapping around", Refusal::kSectionHeadersOutside,
            [](std::string* i) { PatchHeader(i, [](Elf64_Ehdr* h) { h->e_shoff = kMax - 63; }); }},
        Breakage{"sh_link equal to the section count", Refusal::kSectionLinkOutOfRange,
                 [](std::string* i) {
                   // Valid indexes run from 0 to count - 1, so the count is the smallest value to
                   // refuse. It is set on .text, which shows that the check is not limited to
                   // symbol tables.
                   const uint16_t count = FileHeader(*i).e_shnum;
                   PatchSection(i, ".text", [&](Elf64_Shdr* s) { s->sh_link = count; });
                 }},
        Breakage{"section names past the end", Refusal::kSectionNamesOutside,
                 [](std::string* i) {
                   PatchSectionAt(i, FileHeader(*i).e_shstrndx,
                                  [&](Elf64_Shdr* s) { s->sh_offset = i->size(); });
                 }},
        Breakage{"section names wrapping around", Refusal::kSectionNamesOutside,
                 [](std::string* i) {
                   // The offset plus kMax wraps to the offset less one, for example 0x200 to
                   // 0x1ff, which looks like an end inside the image.
                   PatchSectionAt(i, FileHeader(*i).e_shstrndx,
                                  [](Elf64_Shdr* s) { s->sh_size = kMax; });
                 }},
        Breakage{"string table past the end", Refusal::kStringTableOutside,
                 [](std::string* i) {
                   // The table starts behind the file header, so a size equal to the whole image
                   // runs past the end by the table's offset. Unlike a misplaced symbol table,
                   // this makes the image malformed.
                   PatchSection(i, ".strtab", [&](Elf64_Shdr* s) { s->sh_size = i->size(); });
                 }},
        Breakage{"symbols past the end", Refusal::kNoReadableSymbolTable,
                 [](std::string* i) {
                   // Eight bytes remain, less than one 24-byte symbol. The table is passed over,
                   // and the reading ends for want of another.
                   PatchSection(i, ".symtab", [&](Elf64_Shdr* s) { s->sh_offset = i->size() - 8; });
                 }},
        Breakage{"symbol table of entry size 16", Refusal::kNoReadableSymbolTable,
                 [](std::string* i) {
                   PatchSection(i, ".symtab", [](Elf64_Shdr* s) { s->sh_entsize = 16; });
                 }},
        Breakage{"symbol table of entry size 0", Refusal::kNoReadableSymbolTable,
                 [](std::string* i) {
                   // Zero needs its own case because a symbol count found by dividing by the entry
                   // size would divide by zero.
                   PatchSection(i, ".symtab", [](Elf64_Shdr* s) { s->sh_entsize = 0; });
                 }},
        Breakage{"no symbol table", Refusal::kNoReadableSymbolTable,
                 [](std::string* i) {
                   // The section keeps its name and loses its type, so this also shows that the
                   // type decides what is a symbol table.
                   PatchSection(i, ".symtab", [](Elf64_Shdr* s) { s->sh_type = SHT_PROGBITS; });
                 }},
        Breakage{"allocated section ending at the load base", Refusal::kLoadExtentOverflow,
                 [](std::string* i) {
                   // .text becomes the base at 0x1000; a later allocated section from 0x800
                   // reaches up to it.
                   PatchSection(i, ".text", [](Elf64_Shdr* s) { s->sh_addr = 0x1000; });
                   // The section ends exactly at 0x1000. With a size of 0x10 it starts at 0xff0,
                   // its distance from the base wraps to 2^64 - 0x10, and adding the size
                   // overflows. This needs a .data that is not empty.
                   PatchSection(i, ".data",
                                [](Elf64_Shdr* s) { s->sh_addr = 0x1000 - s->sh_size; });
                 }}),
    [](const testing::TestParamInfo<Breakage>& param) {
      std::string name;
      for (const char* c = param.param.what; *c != '\0'; ++c) {
        // GoogleTest accepts letters, digits and underscores in these names, so "63 bytes" becomes
        // "63_bytes". The cast is needed because isalnum is undefined for negative char values.
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      }
      return name;
    });

TEST(ProcessObject, ShortImageClaimingManySectionsAllocatesNothing) {
  std::string image = TestObject("mixed.o");
  PatchHeader(&image, [](Elf64_Ehdr* h) {
    h->e_shoff = 64;
    h->e_shnum = 0xffff;
  });
  // The header claims 65535 entries of 64 bytes, about 4 MB, and the image has room for 10. The
  // null section headers below show that the bounds are checked before memory is set aside for
  // them.
  image.resize(64 + 64 * 10);
  const elftest::Reading reading = Read(image);
  EXPECT_EQ(reading.kernels, nullptr);
  EXPECT_EQ(reading.data.section_headers, nullptr);
}

TEST(ProcessObject, WithoutSectionNamesStillFindsTheSymbolTable) {
  // Index 0 means that there is no name table, and 0xffff lies beyond this object's sections.
  // Neither is refused, unlike an index that leads to a table outside the image.
  for (uint16_t index : {uint16_t{0}, uint16_t{0xffff}}) {
    std::string image = TestObject("mixed.o");
    PatchHeader(&image, [&](Elf64_Ehdr* h) { h->e_shstrndx = index; });
    EXPECT_EQ(Read(image).Names(), (Names{"a_1", "b_2"})) << index;
  }
}

// Allocated sections at the given addresses and sizes, in this order.
struct LoadCase {
  // Address first, then size. The order matters: the first section that is not empty sets the
  // base, even if a later one lies lower.
  std::vector<std::pair<uint64_t, uint64_t>> sections;
  // When false, the reading must fail and the two values below are not compared.
  bool readable;
  uint64_t load_base;
  uint64_t load_extent;
};

void PrintTo(const LoadCase& load, std::ostream* out) {
  *out << std::hex;
  for (const auto& [addr, size] : load.sections) {
    *out << "[0x" << addr << " +0x" << size << "]";
  }
}

class LoadAddresses : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadAddresses, SetBaseAndExtent) {
  elftest::StringTable strings;
  const uint32_t name = strings.Add("kernel");
  elftest::ImageBuilder builder;
  builder.Add({".strtab", SHT_STRTAB, 0, 0, strings.data()});
  // The first entry is the null symbol that ELF reserves at index 0. The second is a global
  // function, so a null result can come from the load addresses and not from a lack of kernels.
  builder.Add({".symtab", SHT_SYMTAB, 0, 0,
               elftest::Symbol(0, 0) + elftest::Symbol(name, ELF64_ST_INFO(STB_GLOBAL, STT_FUNC)),
               1, sizeof(Elf64_Sym)});
  // It comes before the allocated sections, so a reader that ignored the missing SHF_ALLOC would
  // take 0x7000 as the base.
  builder.Add({".comment", SHT_PROGBITS, 0, 0x7000, std::string(4, 'c')});  // not allocated
  const auto& sections = GetParam().sections;
  for (size_t i = 0; i < sections.size(); ++i) {
    // SHT_NOBITS sections occupy no bytes in the file, so the sizes patched in after the build can
    // go up to kMax without the image growing or the section lying outside it.
    builder.Add({".s" + std::to_string(i), SHT_NOBITS, SHF_ALLOC, sections[i].first});
  }
  std::string image = builder.Build();
  for (size_t i = 0; i < sections.size(); ++i) {
    const uint64_t size = sections[i].second;
    PatchSection(&image, ".s" + std::to_string(i), [=](Elf64_Shdr* s) { s->sh_size = size; });
  }
  const elftest::Reading reading = Read(image);
  ASSERT_EQ(reading.kernels != nullptr, GetParam().readable);
  if (GetParam().readable) {
    EXPECT_EQ(reading.data.load_base, GetParam().load_base);
    EXPECT_EQ(reading.data.load_extent, GetParam().load_extent);
  }
}

// The extent is the last section's distance from the base plus its size: 0x1100 - 0x1000 + 0x50 =
// 0x150. From 0x800 the distance wraps to 2^64 - 0x800; adding 0x7ff gives kMax, adding 0x800
// overflows and is refused. The size kMax - 0xfff at 0x1000 is accepted although address plus size
// wraps to 0, because its distance is 0.
INSTANTIATE_TEST_SUITE_P(
    ReaderComputes, LoadAddresses,
    testing::Values(
        // Relocatable: every address 0, the extent is the last allocated section's size.
        LoadCase{{{0, 0x10}, {0, 0x30}, {0, 0x20}}, true, 0, 0x20},
        LoadCase{{{0x1000, 0x100}, {0x1100, 0x50}}, true, 0x1000, 0x150},
        // A section of size 0 sets no base.
        LoadCase{{{0x500, 0}, {0x1000, 0x10}}, true, 0x1000, 0x10},
        // Below the base but ending below it too: the distance wraps and the sum still fits.
        LoadCase{{{0x1000, 0x100}, {0x800, 0x7ff}}, true, 0x1000, kMax},
        LoadCase{{{0x1000, 0x100}, {0x800, 0x800}}, false, 0, 0},
        LoadCase{{{0x1000, 0x100}, {0x800, 0x900}}, false, 0, 0},
        LoadCase{{{0x1000, kMax - 0xfff}}, true, 0x1000, kMax - 0xfff},
        LoadCase{{{0x1000, 0x10}, {0x1001, kMax}}, false, 0, 0}));

TEST(ProcessObject, ForgetsTheBaseOfAnEarlierReading) {
  const std::string image = TestObject("mixed.o");
  elftest::Reading reading;
  reading.image.reset(new char[image.size()]);
  std::memcpy(reading.image.get(), image.data(), image.size());
  // The reader learns the image's length from the record, so the size must be set before the call.
  reading.data.size = image.size();
  // A base left by an earlier reading. The sections of this object are at address 0, so the reader
  // has to reset the field itself.
  reading.data.load_base = 0x4000;
  reading.kernels.reset(ProcessObject(reading.image.get(), &reading.data));
  // The record holds a plain pointer to the section headers and the caller owns them, as it does
  // the returned kernels. Both go to smart pointers so that they are released.
  reading.section_headers.reset(reading.data.section_headers);
  EXPECT_EQ(reading.data.load_base, 0u);
}

TEST(ReturnIntStubElf, ReturnsItsArgument) {
  // UINT_MAX has every bit set, so a result cut to fewer bits would show.
  for (unsigned int value : {0u, 7u, UINT_MAX}) {
    EXPECT_EQ(vorkel::elf::ReturnIntStubElf(value), value);
  }
}

}  // namespace
