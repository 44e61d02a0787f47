// Symbol lookup in the objects the dynamic loader has mapped into the process, by their
// dynamic section, without going through the loader. Shared by the collector, which looks for
// the runtime among the loaded objects when the runtime is not in the global scope, and by
// the rtld-audit module, which finds the collector's entry points at the moment the collector
// is mapped (the loader cannot be asked then). Reads only what the loader mapped; allocates
// nothing, takes no lock and throws nothing, so that both callers may use it inside the
// loader's own callbacks.
#ifndef VORKEL_RUNTIME_LOADED_SYMBOLS_H_
#define VORKEL_RUNTIME_LOADED_SYMBOLS_H_

#include <link.h>

#include <cstddef>

namespace vorkel::loaded {

// The nine functions the collector interposes, under the runtime's names.
inline constexpr const char* kEntryPoints[] = {
    "rtDevBinaryRegister", "rtFunctionRegister",         "rtRegisterAllKernel",
    "rtKernelLaunch",      "rtKernelLaunchWithHandleV2", "rtKernelLaunchWithFlagV2",
    "rtStreamSynchronize", "rtDeviceSynchronize",        "rtStreamSynchronizeWithTimeout",
};
inline constexpr size_t kEntryPointCount = sizeof kEntryPoints / sizeof kEntryPoints[0];

// A symbol that only the collector defines: it tells the collector apart from the runtime and
// from any other library that defines the nine names.
inline constexpr const char kCollectorMarker[] = "vorkel_log_level";

// The index of `name` in kEntryPoints, or kEntryPointCount when it is none of them.
size_t EntryPointIndex(const char* name) noexcept;

// The address of the function or object `name` that the object mapped at `base`, whose
// dynamic section is `dynamic`, defines itself (not an undefined reference, not a hidden
// version), or null. Functions resolved at load time (IFUNC) are not served: the runtime's
// entry points are plain functions.
void* FindDefinition(ElfW(Addr) base, const ElfW(Dyn) * dynamic, const char* name) noexcept;

// The first definition of `name` in an object loaded after the one that contains `anchor`
// (in the loader's order, every namespace), never in that object itself; null when there is
// none. Runs the loader's iteration over its objects, so not from inside a loader callback.
void* FindLoadedAfter(const void* anchor, const char* name) noexcept;

}  // namespace vorkel::loaded

#endif  // VORKEL_RUNTIME_LOADED_SYMBOLS_H_
