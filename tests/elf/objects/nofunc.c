/* Data only: no function symbol at all. */
int counter = 3;
const char banner[] = "no kernels here";
