/* The device binary of one stream of the stress host. It is compiled once per stream with
 * VORKEL_STREAM set to the stream's index, so that every kernel name carries its stream and a
 * kernel directory tells which stream launched it. The tiling keys 1, 2 and 3 select the
 * kernels below; key 3's kernel comes as the two halves of a mixed kernel, which the registry
 * records under one name. */
#define VORKEL_JOIN3(a, b, c) a##b##c
#define VORKEL_KERNEL(stream, rest) VORKEL_JOIN3(s, stream, rest)

void VORKEL_KERNEL(VORKEL_STREAM, h_1)(void) {}
void VORKEL_KERNEL(VORKEL_STREAM, h_2)(void) {}
void VORKEL_KERNEL(VORKEL_STREAM, h_3_mix_aic)(void) {}
void VORKEL_KERNEL(VORKEL_STREAM, h_3_mix_aiv)(void) {}
