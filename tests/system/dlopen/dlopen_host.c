/* A C host that opens the runtime with dlopen and takes its functions with dlsym.
 *
 * Usage: dlopen_host RUNTIME local|global|namespace
 *
 * "namespace" opens the runtime in a link-map namespace of its own (dlmopen), where nothing
 * preloaded is seen. The host registers alpha, launches it on stream 0 and synchronises the
 * stream; each call is printed as "<function> -> <result>", and any result other than 0 ends
 * it with status 1. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "device/runtime_types.h"

typedef rtError_t (*Register)(void*, const void*, const char_t*, const void*, uint32_t);
typedef rtError_t (*Launch)(const void*, uint32_t, void*, uint32_t, rtSmDesc_t*, rtStream_t);
typedef rtError_t (*Sync)(rtStream_t);

static void* Find(void* runtime, const char* name) {
  void* f = dlsym(runtime, name);
  if (f == NULL) {
    fprintf(stderr, "dlopen_host: no %s: %s\n", name, dlerror());
  }
  return f;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    return 100;
  }
  void* runtime = NULL;
  if (strcmp(argv[2], "namespace") == 0) {
    runtime = dlmopen(LM_ID_NEWLM, argv[1], RTLD_NOW);
  } else {
    runtime =
        dlopen(argv[1], RTLD_NOW | (strcmp(argv[2], "global") == 0 ? RTLD_GLOBAL : RTLD_LOCAL));
  }
  if (runtime == NULL) {
    fprintf(stderr, "dlopen_host: %s\n", dlerror());
    return 100;
  }
  Register reg = (Register)Find(runtime, "rtFunctionRegister");
  Launch launch = (Launch)Find(runtime, "rtKernelLaunch");
  Sync sync = (Sync)Find(runtime, "rtStreamSynchronize");
  if (reg == NULL || launch == NULL || sync == NULL) {
    return 100;
  }
  static char stub;
  rtStream_t stream = (rtStream_t)(uintptr_t)0x5000;
  const rtError_t results[] = {
      reg((void*)(uintptr_t)0x1234, &stub, "alpha", NULL, 0),
      launch(&stub, 1, NULL, 0, NULL, stream),
      sync(stream),
  };
  const char* names[] = {"rtFunctionRegister", "rtKernelLaunch", "rtStreamSynchronize"};
  int failed = 0;
  for (int i = 0; i < 3; ++i) {
    printf("%s -> %d\n", names[i], results[i]);
    failed = failed || results[i] != 0;
  }
  return failed;
}
