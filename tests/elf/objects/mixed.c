/* Global functions a_1 and b_2, a global object d, a local function e and a hidden global
 * function c: only a_1 and b_2 are kernels. */
void a_1(void) {}
void b_2(void) {}
int d = 1;
__attribute__((used)) static void e(void) {}
__attribute__((visibility("hidden"))) void c(void) {}
