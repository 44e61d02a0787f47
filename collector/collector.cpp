#include "collector/collector.h"

void Collector::AddKernelStubName(const void* stub_func, const char* name) {
  (void)stub_func;
  (void)name;
}

void Collector::AddKernelHandleNames(const void* handle, const rtDevBinary_t* bin) {
  (void)handle;
  (void)bin;
}

void Collector::AddKernelByStub(rtStream_t stream, const void* stub_func, void* ptr) {
  (void)stream;
  (void)stub_func;
  (void)ptr;
}

void Collector::AddKernelByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key,
                                     void* ptr) {
  (void)stream;
  (void)handle;
  (void)tiling_key;
  (void)ptr;
}
