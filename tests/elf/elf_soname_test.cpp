// The shared-object name that the reader finds through the dynamic section, on shared objects
// made by the compiler and patched in their dynamic section or their section names.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "tests/elf/elf_test_support.h"

namespace {

using elftest::FileHeader;
using elftest::FindSection;
using elftest::PatchSection;
using elftest::PatchSectionAt;
using elftest::Read;
using elftest::SectionHeader;
using elftest::TestObject;
using Names = std::vector<std::string>;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Shared objects made by the compiler, patched in their dynamic section.
class Soname : public testing::Test {
 protected:
  std::string named_ = TestObject("libnamed.so");

  size_t DynamicEntry(const std::string& image, size_t i) const {
    return SectionHeader(image, static_cast<size_t>(FindSection(image, ".dynamic"))).sh_offset +
           i * sizeof(Elf64_Dyn);
  }
  size_t SonameEntry(const std::string& image) const {
    for (size_t i = 0;; ++i) {
      const auto entry = elftest::Load<Elf64_Dyn>(image, DynamicEntry(image, i));
      if (entry.d_tag == DT_SONAME) return DynamicEntry(image, i);
      if (entry.d_tag == DT_NULL) return 0;
    }
  }
};

TEST_F(Soname, PointsAtTheNameInTheDynamicStringTable) {
  ASSERT_FALSE(named_.empty());
  const elftest::Reading reading = Read(named_);
  ASSERT_NE(reading.kernels, nullptr);
  ASSERT_NE(reading.data.soname, nullptr);
  EXPECT_STREQ(reading.data.soname, "libvorkel_kernels.so.3");
  const Elf64_Shdr dynstr =
      SectionHeader(named_, static_cast<size_t>(FindSection(named_, ".dynstr")));
  const auto entry = elftest::Load<Elf64_Dyn>(named_, SonameEntry(named_));
  EXPECT_EQ(reading.data.soname, reading.image.get() + dynstr.sh_offset + entry.d_un.d_val);
  // The shared object's kernels come from its full symbol table.
  const Names names = reading.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "shared_kernel"), names.end());
  EXPECT_NE(reading.data.load_base, 0u);
}

TEST_F(Soname, NullWithoutSonameEntry) {
  const elftest::Reading reading = Read(TestObject("libunnamed.so"));
  ASSERT_NE(reading.kernels, nullptr);
  EXPECT_EQ(reading.data.soname, nullptr);
}

TEST_F(Soname, NullWhenDtNullComesFirst) {
  // The soname entry goes second, behind a DT_NULL entry.
  std::string image = named_;
  const auto soname = elftest::Load<Elf64_Dyn>(image, SonameEntry(image));
  elftest::Store(&image, DynamicEntry(image, 1), soname);
  elftest::Store(&image, DynamicEntry(image, 0), Elf64_Dyn{DT_NULL, {0}});
  const elftest::Reading reading = Read(image);
  ASSERT_NE(reading.kernels, nullptr);
  EXPECT_EQ(reading.data.soname, nullptr);
}

TEST_F(Soname, NullWhenItWouldPointOutsideTheImage) {
  std::string image = named_;
  const uint64_t dynstr_offset =
      SectionHeader(image, static_cast<size_t>(FindSection(image, ".dynstr"))).sh_offset;
  for (uint64_t value : {uint64_t{image.size() - dynstr_offset}, uint64_t{1} << 40, kMax}) {
    elftest::Store<Elf64_Xword>(&image, SonameEntry(image) + 8, value);
    const elftest::Reading reading = Read(image);
    ASSERT_NE(reading.kernels, nullptr);
    EXPECT_EQ(reading.data.soname, nullptr) << value;
  }
}

TEST_F(Soname, NullWhenTheDynamicStringTableLiesOutsideTheImage) {
  std::string image = named_;
  PatchSection(&image, ".dynstr", [&](Elf64_Shdr* s) { s->sh_offset = image.size(); });
  const elftest::Reading reading = Read(image);
  ASSERT_NE(reading.kernels, nullptr);
  EXPECT_EQ(reading.data.soname, nullptr);
}

TEST_F(Soname, NullWhenTheDynamicSectionLiesOutsideTheImage) {
  std::string image = named_;
  PatchSection(&image, ".dynamic", [&](Elf64_Shdr* s) { s->sh_offset = kMax - 8; });
  const elftest::Reading reading = Read(image);
  ASSERT_NE(reading.kernels, nullptr);
  EXPECT_EQ(reading.data.soname, nullptr);
}

TEST_F(Soname, DynamicSectionEndingInsideAnEntryIsReadNoFurther) {
  // The dynamic section keeps only half of its first entry: no whole entry, no soname.
  std::string image = named_;
  PatchSection(&image, ".dynamic", [](Elf64_Shdr* s) { s->sh_size = 8; });
  const elftest::Reading reading = Read(image);
  ASSERT_NE(reading.kernels, nullptr);
  EXPECT_EQ(reading.data.soname, nullptr);
}

// The section names are read where the image holds them: the last name of the table needs no
// terminator, and ends at the table's end whatever follows the table.
class SectionNames : public Soname {
 protected:
  // Moves the section-name table to the image's end, followed by `tail` for a new name of the
  // dynamic section, then by `beyond` outside the table.
  std::string WithDynamicNamed(const std::string& tail, const std::string& beyond) const {
    std::string image = named_;
    const size_t names_index = FileHeader(image).e_shstrndx;
    const Elf64_Shdr names = SectionHeader(image, names_index);
    const auto dynamic = static_cast<size_t>(FindSection(image, ".dynamic"));
    const std::string table = image.substr(names.sh_offset, names.sh_size) + tail;
    PatchSectionAt(&image, dynamic, [&](Elf64_Shdr* s) { s->sh_name = names.sh_size; });
    PatchSectionAt(&image, names_index, [&](Elf64_Shdr* s) {
      s->sh_offset = image.size();
      s->sh_size = table.size();
    });
    return image + table + beyond;
  }
};

TEST_F(SectionNames, LastNameWithoutTerminatorEndsAtTheTableEnd) {
  const elftest::Reading whole = Read(WithDynamicNamed(".dynamic", ""));
  ASSERT_NE(whole.kernels, nullptr);
  ASSERT_NE(whole.data.soname, nullptr);
  EXPECT_STREQ(whole.data.soname, "libvorkel_kernels.so.3");
  // ".dynami" in the table, its "c" outside: not the dynamic section's name.
  const elftest::Reading cut = Read(WithDynamicNamed(".dynami", std::string("c\0", 2)));
  ASSERT_NE(cut.kernels, nullptr);
  EXPECT_EQ(cut.data.soname, nullptr);
  // A longer name that starts alike is another name.
  const elftest::Reading longer = Read(WithDynamicNamed(".dynamics", ""));
  ASSERT_NE(longer.kernels, nullptr);
  EXPECT_EQ(longer.data.soname, nullptr);
}

}  // namespace
