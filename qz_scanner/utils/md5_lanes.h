// MD5 of several streams side by side.
//
// MD5 is one long chain of dependent steps: a core hashing one stream waits on each step's
// result and leaves most of its arithmetic units idle. Eight independent streams in the
// eight 32-bit lanes of an AVX2 register take about as long per block as one stream does
// alone, so hashing eight files at once costs a fraction of hashing them one after
// another. The digests are the standard ones, checked against the digest library by the
// tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace utils {

// The chaining value of one MD5 stream: its initial value, then after each 64-byte block.
struct Md5State {
  uint32_t a = 0x67452301;
  uint32_t b = 0xefcdab89;
  uint32_t c = 0x98badcfe;
  uint32_t d = 0x10325476;
};

constexpr size_t kMd5BlockSize = 64;
constexpr size_t kMd5Lanes = 8;

// Runs `blocks` consecutive 64-byte blocks of `data` through `state`.
void Md5Blocks(Md5State& state, const unsigned char* data, size_t blocks);

// Runs `blocks` consecutive 64-byte blocks of data[i] through states[i], for every lane i
// whose data[i] is not null; the states of the other lanes are left as they are.
void Md5BlocksLanes(std::array<Md5State, kMd5Lanes>& states,
                    const std::array<const unsigned char*, kMd5Lanes>& data, size_t blocks);

// True when this processor runs Md5BlocksLanes' lanes side by side; otherwise they run one
// after another and hashing files together gains nothing.
bool Md5LanesRunTogether();

// The padding that ends a stream of `totalBytes` bytes, written after its last partial
// block (`totalBytes` % 64 bytes, which the caller places first): 0x80, zeros and the bit
// length, up to the end of the next block boundary. Returns the number of bytes written
// (at most 72).
size_t Md5Padding(uint64_t totalBytes, unsigned char* out);

// The digest of a finished state in lower-case hexadecimal.
std::string Md5Hex(const Md5State& state);

}  // namespace utils
