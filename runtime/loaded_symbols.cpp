#include "runtime/loaded_symbols.h"

#include <cstdint>
#include <cstring>

namespace vorkel::loaded {
namespace {

// The loader makes the addresses in most dynamic sections absolute when it maps an object,
// but not in one it maps read-only (the vDSO): there they are still offsets from the base.
template <typename T>
const T* At(ElfW(Addr) base, ElfW(Addr) pointer) {
  return reinterpret_cast<const T*>(pointer < base ? base + pointer : pointer);
}

struct Tables {
  const ElfW(Sym) * symbols = nullptr;
  const char* strings = nullptr;
  const ElfW(Half) * versions = nullptr;
  const uint32_t* gnu_hash = nullptr;
  const uint32_t* hash = nullptr;
};

Tables ReadTables(ElfW(Addr) base, const ElfW(Dyn) * dynamic) {
  Tables t;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB:
        t.symbols = At<ElfW(Sym)>(base, d->d_un.d_ptr);
        break;
      case DT_STRTAB:
        t.strings = At<char>(base, d->d_un.d_ptr);
        break;
      case DT_VERSYM:
        t.versions = At<ElfW(Half)>(base, d->d_un.d_ptr);
        break;
      case DT_GNU_HASH:
        t.gnu_hash = At<uint32_t>(base, d->d_un.d_ptr);
        break;
      case DT_HASH:
        t.hash = At<uint32_t>(base, d->d_un.d_ptr);
        break;
      default:
        break;
    }
  }
  return t;
}

uint32_t GnuHash(const char* name) {
  uint32_t h = 5381;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
    h = h * 33 + *c;
  }
  return h;
}

uint32_t SysvHash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
    h = (h << 4) + *c;
    const uint32_t high = h & 0xf0000000u;
    if (high != 0) {
      h ^= high >> 24;
    }
    h &= ~high;
  }
  return h;
}

// A definition that a lookup by the plain name would bind to: defined here, global or weak,
// of its default version.
bool Binds(const Tables& t, uint32_t index, const char* name) {
  const ElfW(Sym)& s = t.symbols[index];
  const unsigned type = ELF64_ST_TYPE(s.st_info);
  const unsigned bind = ELF64_ST_BIND(s.st_info);
  if (s.st_shndx == SHN_UNDEF || s.st_value == 0 || (type != STT_FUNC && type != STT_OBJECT) ||
      (bind != STB_GLOBAL && bind != STB_WEAK)) {
    return false;
  }
  if (t.versions != nullptr) {
    const ElfW(Half) version = t.versions[index];
    if ((version & 0x8000) != 0 || version == VER_NDX_LOCAL) {
      return false;
    }
  }
  return std::strcmp(t.strings + s.st_name, name) == 0;
}

const ElfW(Sym) * LookUpGnu(const Tables& t, const char* name) {
  const uint32_t* table = t.gnu_hash;
  const uint32_t buckets = table[0];
  const uint32_t first = table[1];
  const uint32_t bloom_words = table[2];
  const uint32_t bloom_shift = table[3];
  if (buckets == 0 || bloom_words == 0) {
    return nullptr;
  }
  const auto* bloom = reinterpret_cast<const ElfW(Addr)*>(table + 4);
  const uint32_t* bucket = reinterpret_cast<const uint32_t*>(bloom + bloom_words);
  const uint32_t* chain = bucket + buckets;
  constexpr uint32_t kBits = sizeof(ElfW(Addr)) * 8;
  const uint32_t h = GnuHash(name);
  const ElfW(Addr) word = bloom[(h / kBits) % bloom_words];
  const ElfW(Addr) mask =
      (ElfW(Addr){1} << (h % kBits)) | (ElfW(Addr){1} << ((h >> bloom_shift) % kBits));
  if ((word & mask) != mask) {
    return nullptr;
  }
  uint32_t index = bucket[h % buckets];
  if (index < first) {
    return nullptr;
  }
  for (;; ++index) {
    const uint32_t chained = chain[index - first];
    if ((chained | 1) == (h | 1) && Binds(t, index, name)) {
      return &t.symbols[index];
    }
    if ((chained & 1) != 0) {
      return nullptr;
    }
  }
}

const ElfW(Sym) * LookUpSysv(const Tables& t, const char* name) {
  const uint32_t buckets = t.hash[0];
  const uint32_t chains = t.hash[1];
  if (buckets == 0) {
    return nullptr;
  }
  const uint32_t* bucket = t.hash + 2;
  const uint32_t* chain = bucket + buckets;
  for (uint32_t index = bucket[SysvHash(name) % buckets]; index != STN_UNDEF && index < chains;
       index = chain[index]) {
    if (Binds(t, index, name)) {
      return &t.symbols[index];
    }
  }
  return nullptr;
}

struct Search {
  const void* anchor;
  const char* name;
  bool past_anchor = false;
  void* found = nullptr;
};

bool Contains(const dl_phdr_info& object, const void* address) {
  const auto a = reinterpret_cast<ElfW(Addr)>(address);
  for (ElfW(Half) i = 0; i < object.dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = object.dlpi_phdr[i];
    const ElfW(Addr) start = object.dlpi_addr + p.p_vaddr;
    if (p.p_type == PT_LOAD && a >= start && a - start < p.p_memsz) {
      return true;
    }
  }
  return false;
}

int SearchObject(dl_phdr_info* object, size_t, void* data) {
  Search& search = *static_cast<Search*>(data);
  if (Contains(*object, search.anchor)) {
    search.past_anchor = true;
    return 0;
  }
  if (!search.past_anchor) {
    return 0;
  }
  for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = object->dlpi_phdr[i];
    if (p.p_type == PT_DYNAMIC) {
      const auto* dynamic = reinterpret_cast<const ElfW(Dyn)*>(object->dlpi_addr + p.p_vaddr);
      search.found = FindDefinition(object->dlpi_addr, dynamic, search.name);
      return search.found != nullptr ? 1 : 0;
    }
  }
  return 0;
}

}  // namespace

size_t EntryPointIndex(const char* name) noexcept {
  // Almost every binding the audit module sees is of another name: two bytes tell.
  if (name == nullptr || name[0] != 'r' || name[1] != 't') {
    return kEntryPointCount;
  }
  for (size_t i = 0; i < kEntryPointCount; ++i) {
    if (std::strcmp(name, kEntryPoints[i]) == 0) {
      return i;
    }
  }
  return kEntryPointCount;
}

void* FindDefinition(ElfW(Addr) base, const ElfW(Dyn) * dynamic, const char* name) noexcept {
  if (dynamic == nullptr) {
    return nullptr;
  }
  const Tables t = ReadTables(base, dynamic);
  if (t.symbols == nullptr || t.strings == nullptr) {
    return nullptr;
  }
  const ElfW(Sym)* s = t.gnu_hash != nullptr ? LookUpGnu(t, name)
                       : t.hash != nullptr   ? LookUpSysv(t, name)
                                             : nullptr;
  return s == nullptr ? nullptr : reinterpret_cast<void*>(base + s->st_value);
}

void* FindLoadedAfter(const void* anchor, const char* name) noexcept {
  Search search{anchor, name};
  dl_iterate_phdr(SearchObject, &search);
  return search.found;
}

}  // namespace vorkel::loaded
