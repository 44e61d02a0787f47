/* Kernels built for tiling keys 1 and 2. */
int add_custom_1(int x) {
  return x + 1;
}
int add_custom_2(int x) {
  return x + 2;
}
