/*
 * Defines each thread's context and advances the random state kept in it, so draws take no lock.
 */
#include "engine/context.h"

constinit thread_local Context context;

void random_seed(u64 seed) {
    context.random_state = 0;
    random_u32();
    context.random_state += seed;
    random_u32();
}

u32 random_u32() {
    u64 old = context.random_state;
    context.random_state = old * 6364136223846793005ULL + 1442695040888963407ULL;
    u32 xorshifted = u32(((old >> 18u) ^ old) >> 27u);
    u32 rot = u32(old >> 59u);
    // For rot 0 the mask makes the left shift 0; a shift by 32 would be undefined.
    return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

f32 random_unit_f32() { return f32(random_u32() >> 8) / 16777215.0f; }
