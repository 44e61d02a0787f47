// The library's interface is exactly its exports, and loading it runs none of its code.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/child.h"

namespace {

std::string Capture(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  pclose(pipe);
  return output;
}

TEST(Exports, DynamicSymbolTableHoldsExactlyTheInterface) {
  if (VORKEL_TEST_SANITIZED) {
    GTEST_SKIP() << "sanitizer runtimes add symbols of their own";
  }
  const std::string output =
      Capture("nm -D --defined-only -C '" + vorkel::test::CollectorLibrary() + "'");
  ASSERT_FALSE(output.empty()) << "nm gave nothing";
  std::set<std::string> exported;
  for (const std::string& line : vorkel::test::SplitLines(output)) {
    // "<address> <type> <name>"
    const size_t type_end = line.find(' ', line.find(' ') + 1);
    exported.insert(line.substr(type_end + 1));
  }
  const std::string str =
      "std::__cxx11::basic_string<char, std::char_traits<char>, "
      "std::allocator<char> >";
  const std::set<std::string> expected = {
      "rtDevBinaryRegister",
      "rtFunctionRegister",
      "rtRegisterAllKernel",
      "rtKernelLaunch",
      "rtKernelLaunchWithHandleV2",
      "rtKernelLaunchWithFlagV2",
      "rtStreamSynchronize",
      "rtDeviceSynchronize",
      "rtStreamSynchronizeWithTimeout",
      "collector",
      "vorkel_log_level",
      "SimCollector::get()",
      "SimCollector::DumpBinary(tagRtDevBinary const*) const",
      "SimCollector::DumpSimulatorLogs(void*)",
      "SimCollector::DumpAllLogs()",
      "SimCollector::DumpLog(std::filesystem::__cxx11::path const&, std::vector<" + str +
          ", std::allocator<" + str + " > > const&) const",
      "SimCollector::SetArguments()",
      "Collector::AddKernelStubName(void const*, char const*)",
      "Collector::AddKernelHandleNames(void const*, tagRtDevBinary const*)",
      "Collector::AddKernelByStub(void*, void const*, void*)",
      "Collector::AddKernelByTilingKey(void*, void const*, unsigned long, void*)",
      "vorkel::elf::ProcessObject(char*, vorkel::elf::rtElfData*)",
      "vorkel::elf::GetKernels(vorkel::elf::rtElfData*)",
      "vorkel::elf::Get64bitElfSymbols(vorkel::elf::rtElfData const*, "
      "vorkel::elf::Elf_Internal_Shdr const*, unsigned long*)",
      "vorkel::elf::ReturnIntStubElf(unsigned int)",
      "vorkel::utils::WriteBinary(tagRtDevBinary const*, " + str + " const&)",
      "vorkel::utils::WriteFile(std::filesystem::__cxx11::path const&, void const*, unsigned "
      "long)",
      "vorkel::utils::ReadBinary(" + str + " const&)",
      "vorkel::utils::IsObjectLinked(" + str + " const&)",
  };
  EXPECT_EQ(exported, expected);
}

TEST(Exports, LoadingRunsNoCodeOfTheLibrary) {
  if (VORKEL_TEST_SANITIZED) {
    GTEST_SKIP() << "sanitizers register constructors of their own";
  }
  const std::string library = vorkel::test::CollectorLibrary();
  // No static initialiser was generated for any unit...
  EXPECT_EQ(Capture("nm -C '" + library + "' | grep -c '_GLOBAL__sub_I'"), "0\n");
  // ...and the only start-up entry is the toolchain's own frame registration.
  std::istringstream sections(
      Capture("readelf -SW '" + library + "' | grep -E ' \\.(init_array|ctors) '"));
  std::string line;
  int init_sections = 0;
  while (std::getline(sections, line)) {
    ++init_sections;
    std::istringstream fields(line.substr(line.find(']') + 1));
    std::string name, type, address, offset, size;
    fields >> name >> type >> address >> offset >> size;
    EXPECT_EQ(name, ".init_array");
    EXPECT_EQ(size, "000008") << line;
  }
  EXPECT_LE(init_sections, 1);
  EXPECT_NE(Capture("nm '" + library + "'").find("__frame_dummy_init_array_entry"),
            std::string::npos);
}

TEST(Exports, HostsOwnBoundedStringFunctionsAreNeverShadowed) {
  const std::string output = Capture("nm -D '" + vorkel::test::CollectorLibrary() + "'");
  for (const char* name : {"snprintf_s", "memcpy_s", "memset_s", "strncpy_s"}) {
    EXPECT_EQ(output.find(name), std::string::npos) << name;
  }
}

}  // namespace
