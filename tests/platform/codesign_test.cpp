// The code-signature check of downloaded executables: the appended-signature layout read
// from hostile tails, and whole files signed at test time with the build tree's
// development keys (trusted signer, signer without codeSigning, untrusted root).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "qz_scanner/platform/codesign.h"
#include "tools/qz_sign/sign.h"

namespace {

namespace fs = std::filesystem;

// Empty when QZ_BUILD_DIR is unset; the fixture's SetUp refuses to run on that, while the tail
// test does not need the directory.
fs::path devDir() {
  const char* build = std::getenv("QZ_BUILD_DIR");
  return build != nullptr ? fs::path(build) / "dev" : fs::path();
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A well-formed tail built by the library itself for a signature of `size` bytes; the cases below
// damage single bytes of it.
std::vector<unsigned char> tailWith(uint32_t size) {
  auto tail = platform::AppendedSignatureTail(size);
  return {tail.begin(), tail.end()};
}

// The last `n` bytes; `n` must not exceed the vector's size. Used to make a tail that is too short
// but ends like a real one.
std::vector<unsigned char> lastBytes(const std::vector<unsigned char>& bytes, size_t n) {
  return {bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end()};
}

TEST(AppendedSignatureTail, HostileTailsAreRefused) {
  struct Case {
    const char* name;
    std::vector<unsigned char> tail;
    uint64_t fileSize;
    const char* error;  // nullptr: accepted
    uint64_t contentSize;
  };
  // Changes one byte at offset `at` of an otherwise valid tail, so each such case fails on that
  // single byte only.
  auto patched = [](uint32_t size, size_t at, unsigned char value) {
    auto tail = tailWith(size);
    tail[at] = value;
    return tail;
  };
  // Every accepted case keeps fileSize = signature + content + 40-byte tail: 1000 - 500 - 40 =
  // 460, and 100 - 60 - 40 = 0; a length of 61 in a 100-byte file reaches one byte before the
  // file's start, and the last two lengths must be refused as too large.
  std::vector<Case> cases = {
      {"valid", tailWith(500), 1000, nullptr, 460},
      {"signature right after the start", tailWith(60), 100, nullptr, 0},
      {"shorter than a tail", lastBytes(tailWith(1), 10), 10, "carries no code signature", 0},
      {"no magic", std::vector<unsigned char>(40, 0), 1000, "carries no code signature", 0},
      {"magic damaged in its last byte", patched(500, 39, '\r'), 1000, "carries no code signature", 0},
      {"magic damaged in its first byte", patched(500, 12, '#'), 1000, "carries no code signature", 0},
      {"another identifier type", patched(500, 2, 1), 1000, "not a PKCS#7 signature", 0},
      {"an algorithm", patched(500, 0, 1), 1000, "not a PKCS#7 signature", 0},
      {"a signer name length", patched(500, 3, 4), 1000, "not a PKCS#7 signature", 0},
      {"a key identifier length", patched(500, 4, 4), 1000, "not a PKCS#7 signature", 0},
      {"padding not zero", patched(500, 7, 1), 1000, "not a PKCS#7 signature", 0},
      {"length zero", tailWith(0), 1000, "is empty", 0},
      {"length past the start of the file", tailWith(61), 100, "past the start of the file", 0},
      {"length far past the file", tailWith(200000), 1000, "past the start of the file", 0},
      {"huge length", tailWith(0xFFFFFFFFu), uint64_t{1} << 40, "too large", 0},
      {"length just above the cap", tailWith(platform::kMaxAppendedSignatureSize + 1), uint64_t{1} << 30, "too large", 0},
  };
  for (const Case& c : cases) {
    auto layout = platform::ParseAppendedSignatureTail(c.tail, c.fileSize);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so error() is read only
      // on a failed parse.
      ASSERT_TRUE(layout) << c.name << ": " << layout.error().message();
      EXPECT_EQ(layout->contentSize, c.contentSize) << c.name;
      // The three parts must cover the whole file with nothing left over.
      EXPECT_EQ(layout->signatureSize + layout->contentSize + platform::kAppendedSignatureTailSize, c.fileSize) << c.name;
    } else {
      // ASSERT stops the test here, so error() below is never read from a successful result.
      ASSERT_FALSE(layout) << c.name;
      EXPECT_NE(layout.error().message().find(c.error), std::string::npos) << c.name << ": " << layout.error().message();
    }
  }
}

class CodeSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(devDir().empty()) << "QZ_BUILD_DIR is not set";
    // A random suffix keeps separate runs from sharing a directory; TearDown removes it.
    dir_ = fs::temp_directory_path() / ("qz_codesign_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    roots_ = readFile(devDir() / "codesign_ca.crt");
    ASSERT_FALSE(roots_.empty());
    // More than one read of the content BIO, with every byte value.
    std::string content = "#!/bin/sh\nexit 0\n";
    // Because 7 is odd, i * 7 taken modulo 256 visits all 256 byte values in each run of 256
    // steps.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
    writeFile(dir_ / "content", content);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The content signed with dev/<signer>.key and .crt.
  fs::path signedWith(const std::string& signer) {
    fs::path out = dir_ / (signer + ".signed");
    // Signs the shared content file into <signer>.signed with that signer's development key and
    // certificate; a signing failure is recorded but the path is still returned.
    auto st = qz_sign::SignFile((dir_ / "content").string(), out.string(), (devDir() / (signer + ".key")).string(),
                                (devDir() / (signer + ".crt")).string());
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  fs::path dir_;
  std::string roots_;
};

TEST_F(CodeSignature, OnlyAnIntactSignatureOfATrustedCodeSigner) {
  fs::path good = signedWith("codesign");
  std::string bytes = readFile(good);
  // The last 40 bytes of a signed file are the tail; its signature size places the signature at
  // [sigStart, size - 40) and the signed content before it.
  uint32_t sigSize = platform::ParseAppendedSignatureTail(
                         std::span(reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size() - 40, 40),
                         bytes.size())
                         ->signatureSize;
  size_t sigStart = bytes.size() - 40 - sigSize;

  auto variant = [&](const std::string& name, std::string content) {
    writeFile(dir_ / name, content);
    return dir_ / name;
  };
  std::string contentChanged = bytes;
  // Byte 20 lies in the content, well before the signature.
  contentChanged[20] ^= 0x01;
  std::string signatureChanged = bytes;
  signatureChanged[sigStart + sigSize - 5] ^= 0x01;  // inside the signature value
  // Dropping the first byte leaves the tail intact, so the file still parses but its content no
  // longer matches.
  std::string truncatedFront = bytes.substr(1);
  std::string contentAppended = bytes;
  // Ten bytes inserted just before the signature grow the content while the signature and tail
  // stay as signed.
  contentAppended.insert(sigStart, "echo more\n");

  struct Case {
    const char* name;
    fs::path file;
    std::string roots;
    const char* error;  // nullptr: holds
  };
  // Cutting the last byte shifts the 40-byte tail window, so no signature is found at all; the two
  // root cases give the good file roots that do not or cannot trust its chain.
  std::vector<Case> cases = {
      {"trusted signer", good, roots_, nullptr},
      {"unsigned", dir_ / "content", roots_, "carries no code signature"},
      {"content changed after signing", variant("changed", contentChanged), roots_, "does not verify over the file's content"},
      {"content grown after signing", variant("grown", contentAppended), roots_, "does not verify over the file's content"},
      {"first byte cut off", variant("cut", truncatedFront), roots_, "does not verify over the file's content"},
      {"signature changed", variant("sigchanged", signatureChanged), roots_, "does not verify"},
      {"end cut off", variant("end", bytes.substr(0, bytes.size() - 1)), roots_, "carries no code signature"},
      {"untrusted root", signedWith("untrusted_signer"), roots_, "does not chain to a trusted root"},
      {"trusted signer, other root only", good, readFile(devDir() / "untrusted_ca.crt"), "does not chain to a trusted root"},
      {"signer without codeSigning", signedWith("codesign_noeku"), roots_, "not issued for code signing"},
      {"no trusted roots", good, "", "no trusted code-signing roots"},
      {"roots that are no PEM", good, "not a certificate", "no trusted code-signing roots"},
      {"missing file", dir_ / "missing", roots_, "cannot open"},
      {"a directory", dir_, roots_, "not a regular file"},
  };
  for (const Case& c : cases) {
    auto st = platform::VerifyCodeSignature(c.file.string(), c.roots);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.name << ": " << st.error().message();
    }
  }
}

}  // namespace
