/* The device binary of the attribution tests: kernels built for tiling keys 1 and 2, and one
 * for key 3 whose name the tests of odd names overwrite, byte for byte, with bytes that are
 * not UTF-8 (a compiler takes no such symbol name). */
int w_1(int x) {
  return x + 1;
}
int w_2(int x) {
  return x + 2;
}
int oddnam_3(int x) {
  return x + 3;
}
