/* Linked as a shared object, with and without a shared-object name. */
void shared_kernel(void) {}
int shared_value = 7;
