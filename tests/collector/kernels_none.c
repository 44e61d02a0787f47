/* No kernel: a local function, a hidden one, a weak one and data. */
static int helper(int x) {
  return x - 1;
}
__attribute__((visibility("hidden"))) int hidden_one(int x) {
  return helper(x);
}
__attribute__((weak)) int weak_one(int x) {
  return x;
}
int data_only = 7;
