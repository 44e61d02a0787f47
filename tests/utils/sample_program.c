/* A small program for the link check and the dump tests. */
int sample_kernel(int x);

int sample_kernel(int x) {
  return x * 3 + 1;
}

int main(void) {
  return sample_kernel(0) == 1 ? 0 : 1;
}
