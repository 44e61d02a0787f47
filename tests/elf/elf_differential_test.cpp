// The reader against binutils on objects that nobody here wrote: the object files the system
// ships in its library folders and the members of a few of its static archives. For each, the
// kernel entries must be, in order, the symbols that `readelf -sW` lists in ".symtab" as FUNC,
// GLOBAL, not HIDDEN, with a name of 1 to 254 characters; elftest::Read holds the core's names
// to the same.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/elf/elf_test_support.h"
#include "tests/support/child.h"

namespace fs = std::filesystem;

namespace {

// Enough for a broad sample while the whole comparison stays within a few seconds.
constexpr size_t kMaxObjects = 240;
constexpr size_t kMaxArchives = 6;
constexpr size_t kMaxMembersPerArchive = 40;
constexpr uintmax_t kMaxObjectBytes = 2 << 20;

const char* const kLibraryFolders[] = {"/usr/lib", "/usr/lib64", "/lib", "/lib64",
                                       "/usr/local/lib"};

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Standard output of a shell command, or an empty string when it fails.
std::string Output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::string();
  }
  std::string output;
  char buffer[1 << 16];
  size_t read;
  while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, read);
  }
  const int status = pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : std::string();
}

// Object files and static archives below the library folders, each once, in path order.
void Discover(std::vector<fs::path>* objects, std::vector<fs::path>* archives) {
  std::set<fs::path> seen;
  for (const char* root : kLibraryFolders) {
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const fs::path& path = it->path();
      const std::string extension = path.extension().string();
      if ((extension != ".o" && extension != ".a") || !it->is_regular_file(error)) {
        continue;
      }
      const fs::path real = fs::canonical(path, error);
      if (error || !seen.insert(real).second || fs::file_size(real, error) > kMaxObjectBytes) {
        error.clear();
        continue;
      }
      (extension == ".o" ? objects : archives)->push_back(real);
    }
  }
  std::sort(objects->begin(), objects->end());
  std::sort(archives->begin(), archives->end());
}

// At most `count` paths, spread evenly over the list.
std::vector<fs::path> Spread(const std::vector<fs::path>& paths, size_t count) {
  if (paths.size() <= count) {
    return paths;
  }
  std::vector<fs::path> chosen;
  for (size_t i = 0; i < count; ++i) {
    chosen.push_back(paths[i * paths.size() / count]);
  }
  return chosen;
}

bool IsElf64LittleEndian(const std::string& image) {
  return image.size() >= EI_NIDENT && image.compare(0, SELFMAG, ELFMAG) == 0 &&
         image[EI_CLASS] == ELFCLASS64 && image[EI_DATA] == ELFDATA2LSB;
}

struct Expected {
  std::vector<std::string> kernels;
  uint32_t functions = 0;
};

// The kernels and the function count that readelf's listing of ".symtab" gives.
Expected FromReadelf(const std::string& listing) {
  Expected expected;
  std::istringstream lines(listing);
  std::string line;
  bool in_symtab = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Symbol table '", 0) == 0) {
      if (in_symtab) {
        break;
      }
      in_symtab = line.rfind("Symbol table '.symtab'", 0) == 0;
      continue;
    }
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx;
    if (!in_symtab || !(fields >> num >> value >> size >> type >> bind >> vis) ||
        num.back() != ':' || num == "Num:") {
      continue;
    }
    // Bits of st_other beyond the visibility are shown in brackets after it.
    while (fields >> ndx && ndx.front() == '[') {
      while (ndx.back() != ']' && fields >> ndx) {
      }
    }
    std::string name;
    std::getline(fields >> std::ws, name);
    if (type != "FUNC") {
      continue;
    }
    ++expected.functions;
    if (bind == "GLOBAL" && vis != "HIDDEN" && !name.empty() && name.size() < 255) {
      expected.kernels.push_back(name);
    }
  }
  return expected;
}

class Differential : public testing::Test {
 protected:
  void SetUp() override {
    if (vorkel::test::OnPath("readelf").empty()) {
      GTEST_SKIP() << "readelf is not installed";
    }
  }
  void TearDown() override {
    std::error_code error;
    if (!scratch_.empty()) {
      fs::remove_all(scratch_, error);
    }
  }

  // Extracts up to kMaxMembersPerArchive members of the archive into a folder of its own.
  std::vector<fs::path> Members(const fs::path& archive, size_t index) {
    if (scratch_.empty()) {
      std::string pattern = (fs::temp_directory_path() / "vorkel_elf_XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) {
        return {};
      }
      scratch_ = pattern;
    }
    const fs::path folder = scratch_ / std::to_string(index);
    fs::create_directory(folder);
    if (Output("cd " + Quoted(folder.string()) + " && ar x " + Quoted(archive.string()) +
               " 2>/dev/null")
            .empty() &&
        fs::is_empty(folder)) {
      return {};
    }
    std::vector<fs::path> members;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        members.push_back(entry.path());
      }
    }
    std::sort(members.begin(), members.end());
    members.resize(std::min(members.size(), kMaxMembersPerArchive));
    return members;
  }

  // Compares one object; false when it is not a 64-bit little-endian ELF file.
  bool Compare(const fs::path& path) {
    const std::string image = elftest::ReadFile(path.string());
    if (!IsElf64LittleEndian(image)) {
      return false;
    }
    const std::string listing = Output("readelf -sW " + Quoted(path.string()) + " 2>/dev/null");
    if (listing.empty()) {
      return false;
    }
    const Expected expected = FromReadelf(listing);
    const elftest::Reading reading = elftest::Read(image);
    if (expected.functions == 0) {
      EXPECT_EQ(reading.kernels, nullptr) << path;
    } else if (reading.kernels == nullptr) {
      ADD_FAILURE() << path << ": no kernel array, readelf lists " << expected.functions
                    << " function symbols";
    } else {
      EXPECT_EQ(reading.data.function_symbol_count, expected.functions) << path;
      EXPECT_EQ(reading.Names(), expected.kernels) << path;
    }
    return true;
  }

  fs::path scratch_;
};

TEST_F(Differential, KernelsMatchReadelfOnSystemObjects) {
  std::vector<fs::path> objects;
  std::vector<fs::path> archives;
  Discover(&objects, &archives);
  size_t compared_objects = 0;
  for (const fs::path& object : Spread(objects, kMaxObjects)) {
    compared_objects += Compare(object) ? 1 : 0;
  }
  size_t compared_members = 0;
  size_t archive_index = 0;
  for (const fs::path& archive : Spread(archives, kMaxArchives)) {
    for (const fs::path& member : Members(archive, archive_index++)) {
      compared_members += Compare(member) ? 1 : 0;
    }
  }
  std::printf("compared %zu object files (of %zu found) and %zu members of %zu archives\n",
              compared_objects, objects.size(), compared_members, archive_index);
  if (compared_objects + compared_members == 0) {
    GTEST_SKIP() << "the system ships no 64-bit object files to compare";
  }
}

}  // namespace
