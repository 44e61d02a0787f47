// Where an entry point finds the runtime's function that it forwards to.
#ifndef VORKEL_RUNTIME_REAL_FUNCTION_H_
#define VORKEL_RUNTIME_REAL_FUNCTION_H_

namespace vorkel::runtime {

// The runtime's `name`: `next`, the next definition in the collector's lookup scope, when
// there is one. A program that opened the runtime with dlopen and RTLD_LOCAL, and reached the
// collector through the audit module, has no definition in that scope: then the first
// definition in an object loaded after the collector, looked up anew on each call as `next`
// is. Never the collector's own entry point; null when no loaded object defines `name`.
// Inline, since every call of every entry point asks: `next` is all but always there.
void* FindAfterCollector(const char* name) noexcept;
inline void* RealFunction(void* next, const char* name) noexcept {
  return next != nullptr ? next : FindAfterCollector(name);
}

}  // namespace vorkel::runtime

#endif  // VORKEL_RUNTIME_REAL_FUNCTION_H_
