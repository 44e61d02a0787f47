// The collector's rtld-audit module, named in LD_AUDIT beside the preloaded collector.
//
// A program that opens the runtime with dlopen and takes its functions with dlsym (a Python
// host through ctypes, for one) binds them straight to the runtime: the preloaded collector
// is never asked, whether the runtime went into the global scope (RTLD_GLOBAL) or not
// (RTLD_LOCAL). The loader tells this module of every such binding, by dlsym or through a
// PLT, and the module hands the program the collector's entry point in place of the
// runtime's; the collector then forwards to the runtime as it does for a linked program.
//
// Left as they are: bindings made by the collector itself (its lookup of the real function,
// which would otherwise come back to it for ever), bindings by an object that defines the same
// name (the runtime calling itself, or another library that wraps the function and looks up
// the next one), bindings to or from another namespace than the collector's, and every
// binding while no collector is loaded. The module runs in the loader's audit namespace, so
// it uses nothing but the C library and touches no state of the program.
#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "runtime/loaded_symbols.h"

namespace {

namespace loaded = vorkel::loaded;

// What the module knows of one loaded object: its cookie.
struct Object {
  Lmid_t namespace_id;
  unsigned defines;  // bit i: the object defines loaded::kEntryPoints[i]
};

// The collector's entry points, once it is mapped. Never freed: a binding on another thread
// may still read it while the collector is closed.
struct Collector {
  const Object* object;
  Lmid_t namespace_id;
  uintptr_t entry_points[loaded::kEntryPointCount];
};

constexpr unsigned kAllEntryPoints = (1u << loaded::kEntryPointCount) - 1;

// Set while the loader maps or closes objects (under its lock), read by bindings on any
// thread.
std::atomic<const Collector*> g_collector{nullptr};

void NoteCollector(const Object* object, const link_map* map) {
  if (g_collector.load(std::memory_order_acquire) != nullptr) {
    return;  // a second copy is forwarded to like any other definition
  }
  auto* c = static_cast<Collector*>(std::calloc(1, sizeof(Collector)));
  if (c == nullptr) {
    return;
  }
  c->object = object;
  c->namespace_id = object->namespace_id;
  for (size_t i = 0; i < loaded::kEntryPointCount; ++i) {
    c->entry_points[i] = reinterpret_cast<uintptr_t>(
        loaded::FindDefinition(map->l_addr, map->l_ld, loaded::kEntryPoints[i]));
  }
  g_collector.store(c, std::memory_order_release);
}

}  // namespace

extern "C" {

unsigned int la_version(unsigned int version) {
  return version < LAV_CURRENT ? version : LAV_CURRENT;
}

unsigned int la_objopen(link_map* map, Lmid_t namespace_id, uintptr_t* cookie) {
  auto* object = static_cast<Object*>(std::calloc(1, sizeof(Object)));
  if (object == nullptr) {
    *cookie = 0;
    return 0;  // the object's bindings are not seen, and are left as they are
  }
  object->namespace_id = namespace_id;
  for (size_t i = 0; i < loaded::kEntryPointCount; ++i) {
    if (loaded::FindDefinition(map->l_addr, map->l_ld, loaded::kEntryPoints[i]) != nullptr) {
      object->defines |= 1u << i;
    }
  }
  *cookie = reinterpret_cast<uintptr_t>(object);
  const bool collector =
      object->defines == kAllEntryPoints &&
      loaded::FindDefinition(map->l_addr, map->l_ld, loaded::kCollectorMarker) != nullptr;
  if (collector) {
    // The collector's own bindings, its lookups of the real functions among them, are never
    // redirected: the loader need not report them.
    NoteCollector(object, map);
    return 0;
  }
  // Bindings to an object that defines none of the nine names are never redirected: the
  // loader need not report them.
  const unsigned bind_to = LA_FLG_BINDTO;
  return LA_FLG_BINDFROM | (object->defines != 0 ? bind_to : 0u);
}

unsigned int la_objclose(uintptr_t* cookie) {
  auto* object = reinterpret_cast<Object*>(*cookie);
  const Collector* c = g_collector.load(std::memory_order_acquire);
  if (c != nullptr && c->object == object) {
    g_collector.store(nullptr, std::memory_order_release);
  }
  std::free(object);
  return 0;
}

uintptr_t la_symbind64(Elf64_Sym* symbol, unsigned int, uintptr_t* reference_cookie,
                       uintptr_t* definition_cookie, unsigned int*, const char* name) {
  const uintptr_t bound = symbol->st_value;
  const size_t index = loaded::EntryPointIndex(name);
  const Collector* c = g_collector.load(std::memory_order_acquire);
  const auto* from = reinterpret_cast<const Object*>(*reference_cookie);
  const auto* to = reinterpret_cast<const Object*>(*definition_cookie);
  if (index == loaded::kEntryPointCount || c == nullptr || from == nullptr || to == nullptr ||
      from == c->object || to == c->object || from->namespace_id != c->namespace_id ||
      to->namespace_id != c->namespace_id || (from->defines & (1u << index)) != 0 ||
      c->entry_points[index] == 0) {
    return bound;
  }
  return c->entry_points[index];
}

}  // extern "C"
