#include "runtime/real_function.h"

#include "runtime/loaded_symbols.h"

namespace vorkel::runtime {
namespace {

// An address inside the collector's own object, which the search leaves out: a local object,
// so that no definition elsewhere can stand in for it as one of the exported names could.
const char kSelf = 0;

}  // namespace

void* FindAfterCollector(const char* name) noexcept {
  return loaded::FindLoadedAfter(&kSelf, name);
}

}  // namespace vorkel::runtime
