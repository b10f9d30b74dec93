/*
 * Runs the MD5 compression function over whole 64-byte blocks, for one state at a time in portable
 * code or for kMd5Lanes independent states in one pass with AVX2, and supplies the final padding
 * and the hex digest. A caller feeds complete blocks to Md5Blocks or Md5BlocksLanes, compresses
 * the bytes Md5Padding writes for the message's total length as well, and then reads the digest
 * with Md5Hex. Both paths expand the same QZ_MD5_STEPS table, so for the same input they reach the
 * same state. In Md5BlocksLanes every lane with data takes the same block count, and a lane given
 * a null pointer keeps its state.
 */
#include "qz_scanner/utils/md5_lanes.h"

#include <cstring>

#include "qz_scanner/utils/hex.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// This only makes the AVX2 code compiled in; whether it runs is decided at run time by haveAvx2,
// so the same binary still works on processors without AVX2.
#define QZ_MD5_AVX2 1
#include <immintrin.h>
#endif

namespace utils {
namespace {

// The 64 steps of one block: round function, the four working words in their turn, the
// message word, the additive constant and the rotation.
#define QZ_MD5_STEPS(STEP) \
  STEP(F, a, b, c, d,  0, 0xd76aa478,  7) \
  STEP(F, d, a, b, c,  1, 0xe8c7b756, 12) \
  STEP(F, c, d, a, b,  2, 0x242070db, 17) \
  STEP(F, b, c, d, a,  3, 0xc1bdceee, 22) \
  STEP(F, a, b, c, d,  4, 0xf57c0faf,  7) \
  STEP(F, d, a, b, c,  5, 0x4787c62a, 12) \
  STEP(F, c, d, a, b,  6, 0xa8304613, 17) \
  STEP(F, b, c, d, a,  7, 0xfd469501, 22) \
  STEP(F, a, b, c, d,  8, 0x698098d8,  7) \
  STEP(F, d, a, b, c,  9, 0x8b44f7af, 12) \
  STEP(F, c, d, a, b, 10, 0xffff5bb1, 17) \
  STEP(F, b, c, d, a, 11, 0x895cd7be, 22) \
  STEP(F, a, b, c, d, 12, 0x6b901122,  7) \
  STEP(F, d, a, b, c, 13, 0xfd987193, 12) \
  STEP(F, c, d, a, b, 14, 0xa679438e, 17) \
  STEP(F, b, c, d, a, 15, 0x49b40821, 22) \
  STEP(G, a, b, c, d,  1, 0xf61e2562,  5) \
  STEP(G, d, a, b, c,  6, 0xc040b340,  9) \
  STEP(G, c, d, a, b, 11, 0x265e5a51, 14) \
  STEP(G, b, c, d, a,  0, 0xe9b6c7aa, 20) \
  STEP(G, a, b, c, d,  5, 0xd62f105d,  5) \
  STEP(G, d, a, b, c, 10, 0x02441453,  9) \
  STEP(G, c, d, a, b, 15, 0xd8a1e681, 14) \
  STEP(G, b, c, d, a,  4, 0xe7d3fbc8, 20) \
  STEP(G, a, b, c, d,  9, 0x21e1cde6,  5) \
  STEP(G, d, a, b, c, 14, 0xc33707d6,  9) \
  STEP(G, c, d, a, b,  3, 0xf4d50d87, 14) \
  STEP(G, b, c, d, a,  8, 0x455a14ed, 20) \
  STEP(G, a, b, c, d, 13, 0xa9e3e905,  5) \
  STEP(G, d, a, b, c,  2, 0xfcefa3f8,  9) \
  STEP(G, c, d, a, b,  7, 0x676f02d9, 14) \
  STEP(G, b, c, d, a, 12, 0x8d2a4c8a, 20) \
  STEP(H, a, b, c, d,  5, 0xfffa3942,  4) \
  STEP(H, d, a, b, c,  8, 0x8771f681, 11) \
  STEP(H, c, d, a, b, 11, 0x6d9d6122, 16) \
  STEP(H, b, c, d, a, 14, 0xfde5380c, 23) \
  STEP(H, a, b, c, d,  1, 0xa4beea44,  4) \
  STEP(H, d, a, b, c,  4, 0x4bdecfa9, 11) \
  STEP(H, c, d, a, b,  7, 0xf6bb4b60, 16) \
  STEP(H, b, c, d, a, 10, 0xbebfbc70, 23) \
  STEP(H, a, b, c, d, 13, 0x289b7ec6,  4) \
  STEP(H, d, a, b, c,  0, 0xeaa127fa, 11) \
  STEP(H, c, d, a, b,  3, 0xd4ef3085, 16) \
  STEP(H, b, c, d, a,  6, 0x04881d05, 23) \
  STEP(H, a, b, c, d,  9, 0xd9d4d039,  4) \
  STEP(H, d, a, b, c, 12, 0xe6db99e5, 11) \
  STEP(H, c, d, a, b, 15, 0x1fa27cf8, 16) \
  STEP(H, b, c, d, a,  2, 0xc4ac5665, 23) \
  STEP(I, a, b, c, d,  0, 0xf4292244,  6) \
  STEP(I, d, a, b, c,  7, 0x432aff97, 10) \
  STEP(I, c, d, a, b, 14, 0xab9423a7, 15) \
  STEP(I, b, c, d, a,  5, 0xfc93a039, 21) \
  STEP(I, a, b, c, d, 12, 0x655b59c3,  6) \
  STEP(I, d, a, b, c,  3, 0x8f0ccc92, 10) \
  STEP(I, c, d, a, b, 10, 0xffeff47d, 15) \
  STEP(I, b, c, d, a,  1, 0x85845dd1, 21) \
  STEP(I, a, b, c, d,  8, 0x6fa87e4f,  6) \
  STEP(I, d, a, b, c, 15, 0xfe2ce6e0, 10) \
  STEP(I, c, d, a, b,  6, 0xa3014314, 15) \
  STEP(I, b, c, d, a, 13, 0x4e0811a1, 21) \
  STEP(I, a, b, c, d,  4, 0xf7537e82,  6) \
  STEP(I, d, a, b, c, 11, 0xbd3af235, 10) \
  STEP(I, c, d, a, b,  2, 0x2ad7d2bb, 15) \
  STEP(I, b, c, d, a,  9, 0xeb86d391, 21)

// The shift counts in the step table are between 4 and 23, so neither shift here reaches 32, which
// would be undefined.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Assembles a little-endian word byte by byte, so the result depends neither on the host's byte
// order nor on the alignment of p.
inline uint32_t load32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// data must hold blocks * kMd5BlockSize bytes; zero blocks leave the state as it was.
void blocksScalar(Md5State& state, const unsigned char* data, size_t blocks) {
  uint32_t a = state.a, b = state.b, c = state.c, d = state.d;
  for (size_t n = 0; n < blocks; ++n, data += kMd5BlockSize) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(data + 4 * i);
    // Each block's result is added to the state it started from (the feed-forward below), so these
    // copies are taken before the 64 steps.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
// F and G are rearranged forms of (x & y) | (~x & z) and (x & z) | (y & ~z): with x = 1, F gives y
// ^ z ^ z = y, and with x = 0 it gives z.
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
// The roles of the four words rotate through the argument order of each table row, so no values
// are moved between steps.
#define STEP(f, w, x, y, z, g, k, s) w = x + rotl(w + f(x, y, z) + m[g] + (k), s);
    QZ_MD5_STEPS(STEP)
#undef STEP
#undef F
#undef G
#undef H
#undef I
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state = Md5State{a, b, c, d};
}

#ifdef QZ_MD5_AVX2

// Words j and j+4 of eight rows, as two vectors with one row per lane: the usual 8x8
// transpose of 32-bit elements.
__attribute__((target("avx2"))) inline void transpose8(const __m256i r[8], __m256i w[8]) {
  // Unpacks work inside each 128-bit half: t0 is r0[0] r1[0] r0[1] r1[1] | r0[4] r1[4] r0[5]
  // r1[5], and u0 then pairs t0 with t2 into rows 0 to 3 of words 0 and 4.
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the low halves of u0 and u4 (word 0 of all eight rows), and 0x31 joins their high
  // halves (word 4).
  w[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  w[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  w[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  w[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  w[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  w[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  w[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  w[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

__attribute__((target("avx2"))) void blocksAvx2(std::array<Md5State, kMd5Lanes>& states,
                                                const std::array<const unsigned char*, kMd5Lanes>& data,
                                                size_t blocks) {
  // An idle lane reads a block of zeros over and over; its state is never written back.
  alignas(32) static const unsigned char kIdle[kMd5BlockSize] = {};
  // An idle lane has a stride of 0, so it keeps rereading kIdle and never walks past its 64 bytes.
  const unsigned char* p[kMd5Lanes];
  size_t stride[kMd5Lanes];
  // Aligned to 32 bytes because _mm256_load_si256 and _mm256_store_si256 require it.
  alignas(32) uint32_t sa[kMd5Lanes], sb[kMd5Lanes], sc[kMd5Lanes], sd[kMd5Lanes];
  for (size_t i = 0; i < kMd5Lanes; ++i) {
    p[i] = data[i] != nullptr ? data[i] : kIdle;
    stride[i] = data[i] != nullptr ? kMd5BlockSize : 0;
    sa[i] = states[i].a;
    sb[i] = states[i].b;
    sc[i] = states[i].c;
    sd[i] = states[i].d;
  }
  __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(sa));
  __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(sb));
  __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(sc));
  __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(sd));
  const __m256i ones = _mm256_set1_epi32(-1);
  for (size_t n = 0; n < blocks; ++n) {
    __m256i rows[8], m[16];
    // The first 32 bytes of each lane's block become message words 0 to 7, with m[j] holding word
    // j of every lane; the loads are unaligned because the callers' pointers need not be.
    for (size_t i = 0; i < kMd5Lanes; ++i) rows[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i]));
    transpose8(rows, m);
    for (size_t i = 0; i < kMd5Lanes; ++i) rows[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i] + 32));
    transpose8(rows, m + 8);
    for (size_t i = 0; i < kMd5Lanes; ++i) p[i] += stride[i];
    const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
#define ADD _mm256_add_epi32
#define XOR _mm256_xor_si256
#define F(x, y, z) XOR(z, _mm256_and_si256(x, XOR(y, z)))
#define G(x, y, z) XOR(y, _mm256_and_si256(z, XOR(x, y)))
#define H(x, y, z) XOR(XOR(x, y), z)
#define I(x, y, z) XOR(y, _mm256_or_si256(x, XOR(z, ones)))
// AVX2 has no 32-bit rotate, so it is built from a left shift by s, a right shift by 32 - s and an
// OR.
#define STEP(f, w, x, y, z, g, k, s)                                                        \
  {                                                                                         \
    __m256i t = ADD(ADD(w, f(x, y, z)), ADD(m[g], _mm256_set1_epi32(static_cast<int>(k)))); \
    w = ADD(x, _mm256_or_si256(_mm256_slli_epi32(t, s), _mm256_srli_epi32(t, 32 - (s))));   \
  }
    QZ_MD5_STEPS(STEP)
#undef STEP
#undef F
#undef G
#undef H
#undef I
#undef XOR
#undef ADD
    a = _mm256_add_epi32(a, a0);
    b = _mm256_add_epi32(b, b0);
    c = _mm256_add_epi32(c, c0);
    d = _mm256_add_epi32(d, d0);
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(sa), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sb), b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sc), c);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sd), d);
  // Only lanes that had data are written back; idle lanes hashed zeros.
  for (size_t i = 0; i < kMd5Lanes; ++i) {
    if (data[i] != nullptr) states[i] = Md5State{sa[i], sb[i], sc[i], sd[i]};
  }
}

// The processor is queried once; the function-local static caches the answer.
bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

#endif  // QZ_MD5_AVX2

}  // namespace

// Always runs the portable path, whatever the processor supports.
void Md5Blocks(Md5State& state, const unsigned char* data, size_t blocks) { blocksScalar(state, data, blocks); }

void Md5BlocksLanes(std::array<Md5State, kMd5Lanes>& states,
                    const std::array<const unsigned char*, kMd5Lanes>& data, size_t blocks) {
#ifdef QZ_MD5_AVX2
  if (haveAvx2()) {
    blocksAvx2(states, data, blocks);
    return;
  }
#endif
  // Without AVX2 the lanes are compressed one after another, with the same result.
  for (size_t i = 0; i < kMd5Lanes; ++i) {
    if (data[i] != nullptr) blocksScalar(states[i], data[i], blocks);
  }
}

// True only when Md5BlocksLanes computes the lanes in one pass rather than in turn.
bool Md5LanesRunTogether() {
#ifdef QZ_MD5_AVX2
  return haveAvx2();
#else
  return false;
#endif
}

// out needs room for up to 72 bytes. With tail below 56, n is 56 - tail: for 3 bytes it writes
// 0x80, 52 zeros and 8 length bytes, 61 in all, which fill one block. With a tail of 60, n is 60
// and 68 bytes are written, and 60 + 68 fills two blocks.
size_t Md5Padding(uint64_t totalBytes, unsigned char* out) {
  size_t tail = static_cast<size_t>(totalBytes % kMd5BlockSize);
  size_t n = (tail < 56 ? 56 : 120) - tail;
  out[0] = 0x80;
  std::memset(out + 1, 0, n - 1);
  // The bit count wraps modulo 2^64 and is stored least significant byte first, as MD5 defines.
  uint64_t bits = totalBytes * 8;
  for (int i = 0; i < 8; ++i) out[n + i] = static_cast<unsigned char>(bits >> (8 * i));
  return n + 8;
}

std::string Md5Hex(const Md5State& state) {
  // The words in order, each least significant byte first: the digest's byte order.
  unsigned char digest[16];
  // The digest is a, b, c, d, each least significant byte first, making 16 bytes.
  size_t n = 0;
  for (uint32_t word : {state.a, state.b, state.c, state.d}) {
    for (int i = 0; i < 4; ++i) digest[n++] = static_cast<unsigned char>(word >> (8 * i));
  }
  return ToHex(digest, sizeof digest);
}

}  // namespace utils
