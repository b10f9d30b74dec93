// The portable reading of the force-install lists; the places are the platform's
// (linux/force_install.cpp, windows/force_install.cpp).
#include "qz_scanner/platform/force_install.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "qz_scanner/platform/utf16.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// The suffix that turns a browser's policy key into its list's key, for example
// "SOFTWARE\Policies\Google\Chrome" into
// "SOFTWARE\Policies\Google\Chrome\ExtensionInstallForcelist"; the leading backslash joins the two
// parts.
constexpr std::u16string_view kListKey = u"\\ExtensionInstallForcelist";

// Gathers the regular "*.json" files of `dir` and appends each file's whole text as one list with
// no entries; a file that cannot be read adds an error, and the files after it are still read.
void readPolicyDir(const std::string& dir, ForceInstallRead& out) {
  std::error_code ec;
  // A missing folder and a failed check both end here without an error.
  if (!fs::is_directory(fs::path(dir), ec)) return;  // no policy of that browser
  std::vector<fs::path> files;
  // The first listing error ends the walk; the error is then reported and none of the files found
  // so far is read.
  for (fs::directory_iterator it(fs::path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // An entry whose type cannot be read is skipped as if it were not a regular file.
    if (it->path().extension() == ".json" && it->is_regular_file(typeEc)) files.push_back(it->path());
  }
  if (ec) {
    out.errors.emplace_back("Failed to list the policy folder [" + dir + "]: " + ec.message());
    return;
  }
  // The paths are sorted so the files are read in name order, whatever order the directory listing
  // gives.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string name = file.string();
    std::error_code sizeEc;
    const uintmax_t size = fs::file_size(file, sizeEc);
    if (sizeEc) {
      out.errors.emplace_back("Failed to read the policy file [" + name + "]: " + sizeEc.message());
      continue;
    }
    // The size is checked before any buffer is made, so an oversized file costs no allocation.
    if (size > kMaxPolicyFileSize) {
      out.errors.emplace_back("The policy file [" + name + "] is too large: " + std::to_string(size) +
                              " bytes, the limit is " + std::to_string(kMaxPolicyFileSize));
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    std::string text;
    text.resize(static_cast<size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(size));
    // A file that turns out shorter sets both eof and fail; only a failure without eof counts as a
    // read error.
    if (!in && !in.eof()) {
      out.errors.emplace_back("Failed to read the policy file [" + name + "]: read error");
      continue;
    }
    // Keeps only the bytes read, in case the file shrank after its size was taken; a file that
    // grew is cut at that size.
    text.resize(static_cast<size_t>(in.gcount()));
    out.lists.push_back(ForceInstallList{name, {}, std::move(text)});
  }
}

// Reads the value `name`: `found` tells whether it exists, `text` receives its text
// (without terminating zeros) when it is a REG_SZ or REG_EXPAND_SZ. False, with the status
// in `failure`, when the registry refuses the read.
bool readTextValue(Registry& registry, RegKeyHandle key, std::u16string_view name, std::string& text, bool& found,
                   RegStatus& failure) {
  // The first query passes no buffer and asks only for the value's type and byte size;
  // kFileNotFound means the value is absent, which is no failure.
  found = false;
  uint32_t type = kRegNone;
  uint32_t bytes = 0;
  RegStatus st = registry.QueryValue(key, name, &type, nullptr, &bytes);
  if (st == RegStatus::kFileNotFound) return true;
  if (st != RegStatus::kSuccess) {
    failure = st;
    return false;
  }
  found = true;
  // A value of another type counts as found, so it resets the gap count, but leaves `text` empty.
  if (type != kRegSZ && type != kRegExpandSZ) return true;  // not an entry
  std::string data(bytes, '\0');
  st = registry.QueryValue(key, name, &type, reinterpret_cast<uint8_t*>(data.data()), &bytes);
  if (st != RegStatus::kSuccess) {
    failure = st;
    return false;
  }
  // Two bytes make one UTF-16 unit, and an odd last byte is dropped; "abc" stored with its
  // terminating zero is 8 bytes, giving 4 units, then "abc" once the zero is popped.
  std::u16string units(bytes / sizeof(char16_t), u'\0');
  std::memcpy(units.data(), data.data(), units.size() * sizeof(char16_t));
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  text = UTF16ToUTF8(units);
  return true;
}

void readPolicyKey(Registry& registry, RegRoot root, const std::u16string& policyKey, ForceInstallRead& out) {
  const std::u16string subKey = policyKey + std::u16string(kListKey);
  const std::string where =
      std::string(root == RegRoot::kLocalMachine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") +
      UTF16ToUTF8(subKey);
  RegKeyHandle key = 0;
  RegStatus st = registry.OpenKey(root, subKey, &key);
  // A missing key adds neither a list nor an error.
  if (st == RegStatus::kFileNotFound) return;
  if (st != RegStatus::kSuccess) {
    out.errors.emplace_back("Failed to open the policy key [" + where + "]: error " +
                            std::to_string(static_cast<uint32_t>(st)));
    return;
  }
  // A key that opens always yields a list, even one with no entries.
  ForceInstallList list{where, {}, {}};
  uint32_t missing = 0;
  // With values "1", "2" and "5": misses at 3 and 4 bring `missing` to 2, value 5 resets it to 0,
  // and names 6 to 69 then reach the gap of 64, which ends the loop.
  for (uint32_t n = 1; missing < kMaxForceInstallNameGap; ++n) {
    const std::string name = std::to_string(n);
    std::string text;
    bool found = false;
    RegStatus failure = RegStatus::kSuccess;
    if (!readTextValue(registry, key, UTF8ToUTF16(name), text, found, failure)) {
      out.errors.emplace_back("Failed to read the value [" + name + "] of the policy key [" + where +
                              "]: error " + std::to_string(static_cast<uint32_t>(failure)));
      ++missing;  // a key whose every value fails still ends
      continue;
    }
    if (!found) {
      ++missing;
      continue;
    }
    missing = 0;
    // An empty text is not kept as an entry, yet it has already reset the gap.
    if (!text.empty()) list.entries.push_back(std::move(text));
  }
  registry.CloseKey(key);
  out.lists.push_back(std::move(list));
}

}  // namespace

ForceInstallRead ReadForceInstallLists(const ForceInstallPlaces& places) {
  ForceInstallRead out;
  for (const auto& dir : places.policyDirs) readPolicyDir(dir, out);
  // With no keys the registry is never touched, so SystemRegistry() is not called.
  if (places.policyKeys.empty()) return out;
  Registry& registry = places.registry != nullptr ? *places.registry : SystemRegistry();
  // The root is the outer loop, so every HKEY_LOCAL_MACHINE list comes before every
  // HKEY_CURRENT_USER list.
  for (RegRoot root : {RegRoot::kLocalMachine, RegRoot::kCurrentUser})
    for (const auto& key : places.policyKeys) readPolicyKey(registry, root, key, out);
  return out;
}

}  // namespace platform
