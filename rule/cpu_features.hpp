// cpu_features.hpp - whether the AVX2 paths may run: the processor's features,
// the system's saving of the YMM registers, and TOVREK_COLUMNS_SIMD=baseline,
// which keeps to SSE2. Shared by the generator's block work and the dense
// solver's level kernels.
//
// AVX2 functions carry TOVREK_AVX2_TARGET, a target attribute on GCC and
// Clang, so that their files build with the project's ordinary flags; MSVC
// takes the intrinsics as they are.
#pragma once

#include <cstdlib>
#include <cstring>

#if defined(_M_X64) || defined(__x86_64__)
#define TOVREK_X86 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define TOVREK_AVX2_TARGET
#define TOVREK_XSAVE_TARGET
#else
#include <cpuid.h>
#define TOVREK_AVX2_TARGET __attribute__((target("avx2")))
#define TOVREK_XSAVE_TARGET __attribute__((target("xsave")))
#endif
#endif

namespace tovrek::cpu {

#if TOVREK_X86

// CPUID leaf 7's EBX bits.
constexpr unsigned bmi1 = 1u << 3, avx2 = 1u << 5, bmi2 = 1u << 8;

TOVREK_XSAVE_TARGET inline unsigned long long enabled_states() noexcept { return _xgetbv(0); }

// CPUID `leaf` (sub-leaf 0) into eax, ebx, ecx, edx; the caller knows the
// leaf is there (leaf 0's eax is the highest).
inline void cpuid(unsigned leaf, unsigned info[4]) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    int regs[4];
    __cpuidex(regs, static_cast<int>(leaf), 0);
    for (int i = 0; i < 4; ++i) info[i] = static_cast<unsigned>(regs[i]);
#else
    __cpuid_count(leaf, 0, info[0], info[1], info[2], info[3]);
#endif
}

// Which of `wanted` (leaf 7's EBX bits) the processor has, when it has AVX
// and the system saves the XMM and YMM registers across switches; else none.
inline bool has(unsigned wanted) noexcept {
    unsigned info[4];  // eax, ebx, ecx, edx
    cpuid(0, info);
    if (info[0] < 7) return false;
    cpuid(1, info);
    const bool osxsave = (info[2] >> 27) & 1u, avx = (info[2] >> 28) & 1u;
    if (!osxsave || !avx) return false;
    if ((enabled_states() & 6u) != 6u) return false;
    cpuid(7, info);
    return (info[1] & wanted) == wanted;
}

// Whether PDEP and PEXT (BMI2) are fast: AMD's processors before family 19h
// (Zen 3) run them in microcode, at tens of cycles or more each.
inline bool fast_bit_deposit() noexcept {
    unsigned info[4];  // eax, ebx, ecx, edx
    cpuid(0, info);
    const unsigned vendor = info[1];
    // "Auth" of AuthenticAMD, "Hygo" of HygonGenuine (both little-endian in EBX).
    if (vendor != 0x68747541u && vendor != 0x6f677948u) return true;
    cpuid(1, info);
    const unsigned base = (info[0] >> 8) & 0xfu;
    const unsigned family = base == 0xfu ? base + ((info[0] >> 20) & 0xffu) : base;
    return family >= 0x19u;
}

#endif

// Whether TOVREK_COLUMNS_SIMD is `name`; read at each call.
inline bool simd_asked(const char *name) noexcept {
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)  // getenv: the pointer is used at once
#endif
    const char *choice = std::getenv("TOVREK_COLUMNS_SIMD");
    return choice != nullptr && std::strcmp(choice, name) == 0;
}

// TOVREK_COLUMNS_SIMD=baseline keeps to SSE2.
inline bool baseline_asked() noexcept { return simd_asked("baseline"); }

}  // namespace tovrek::cpu
