/* Names whose last "_mix_ai" is cut, and names that keep what they have. */
int add_custom_mix_aic(int x) {
  return x + 1;
}
int conv_3_mix_aiv(int x) {
  return x + 2;
}
int a_mix_aic_mix_aiv(int x) {
  return x + 3;
}
int _mix_aic(int x) {
  return x + 4;
}
int matmul_1(int x) {
  return x + 5;
}
int k_mix_ai(int x) {
  return x + 6;
}
