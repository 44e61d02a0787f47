/* Two halves of a mixed kernel and a plain one, in this order in the symbol table. */
int k_1_mix_aic(int x) {
  return x + 1;
}
int k_1_mix_aiv(int x) {
  return x + 2;
}
int other(int x) {
  return x + 3;
}
