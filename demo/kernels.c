/* The demo's device binary: a small object whose global functions stand for the kernels of
 * an accelerator program. The names follow the device compiler's conventions: the two halves
 * of a mixed kernel carry "_mix_aic" and "_mix_aiv", and kernels built for one tiling key end
 * in "_" and the key. */
int add_custom_mix_aic(int x) {
  return x + 1;
}
int add_custom_mix_aiv(int x) {
  return x + 2;
}
int add_custom_1(int x) {
  return x + 10;
}
int add_custom_2(int x) {
  return x + 20;
}
int matmul_2(int x) {
  return x * 2;
}

/* Not kernels: a local helper and a hidden function. */
static int helper(int x) {
  return x - 1;
}
__attribute__((visibility("hidden"))) int hidden_helper(int x) {
  return helper(x);
}
