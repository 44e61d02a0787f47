/* A weak function is no kernel; global functions of internal or protected visibility are. The
 * internal visibility is set by the assembler directive, which every compiler passes through
 * unchanged. */
void first(void) {}
__attribute__((weak)) void weak_one(void) {}
void internal_one(void) {}
__asm__(".internal internal_one");
__attribute__((visibility("protected"))) void protected_one(void) {}
__attribute__((visibility("default"))) void last(void) {}
