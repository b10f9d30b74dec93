// An in-memory registry layer for tests: keys, values and failures are set up by the
// test, and the layer answers with the same buffer rules as the system's registry
// (platform/registry.h). Sub-keys enumerate in the order they were added. It counts the
// handles still open, so a test can tell that every way out closed its key.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz_scanner/platform/registry.h"

namespace sysinfo_test {

class MemoryRegistry final : public platform::Registry {
 public:
  // Adds the key at `path` (and the keys above it).
  void AddKey(platform::RegRoot root, std::u16string_view path) { node(root, path); }

  // Stores a value of `type` with the given bytes.
  void SetValue(platform::RegRoot root, std::u16string_view path, std::u16string_view name, uint32_t type,
                std::string bytes) {
    node(root, path).values[fold(name)] = {type, std::move(bytes)};
  }

  // Stores a text value as the system stores it: its UTF-16 units, with a terminating
  // zero unless `terminated` is false.
  void SetText(platform::RegRoot root, std::u16string_view path, std::u16string_view name, std::u16string text,
               uint32_t type = platform::kRegSZ, bool terminated = true) {
    if (terminated) text.push_back(u'\0');
    std::string bytes(text.size() * sizeof(char16_t), '\0');
    std::memcpy(bytes.data(), text.data(), bytes.size());
    SetValue(root, path, name, type, std::move(bytes));
  }

  // Failures to answer instead of the stored state.
  void FailOpen(platform::RegRoot root, std::u16string_view path, platform::RegStatus status) {
    node(root, path).openStatus = status;
  }
  void FailSubKeyCount(platform::RegRoot root, std::u16string_view path, platform::RegStatus status) {
    node(root, path).countStatus = status;
  }
  void FailEnum(platform::RegRoot root, std::u16string_view path, uint32_t index, platform::RegStatus status) {
    node(root, path).enumStatus[index] = status;
  }

  size_t OpenHandles() {
    std::lock_guard lock(mu_);
    return open_.size();
  }

  platform::RegStatus OpenKey(platform::RegRoot root, std::u16string_view subKey, platform::RegKeyHandle* key) override {
    std::lock_guard lock(mu_);
    auto it = keys_.find({root, fold(subKey)});
    if (it == keys_.end()) return platform::RegStatus::kFileNotFound;
    if (it->second.openStatus != platform::RegStatus::kSuccess) return it->second.openStatus;
    *key = next_++;
    open_[*key] = &it->second;
    return platform::RegStatus::kSuccess;
  }

  platform::RegStatus QuerySubKeyCount(platform::RegKeyHandle key, uint32_t* count) override {
    std::lock_guard lock(mu_);
    const Node* n = find(key);
    if (n == nullptr) return platform::RegStatus::kInvalidHandle;
    if (n->countStatus != platform::RegStatus::kSuccess) return n->countStatus;
    *count = static_cast<uint32_t>(n->children.size());
    return platform::RegStatus::kSuccess;
  }

  platform::RegStatus EnumSubKey(platform::RegKeyHandle key, uint32_t index, char16_t* name,
                                 uint32_t* nameUnits) override {
    std::lock_guard lock(mu_);
    const Node* n = find(key);
    if (n == nullptr) return platform::RegStatus::kInvalidHandle;
    if (auto failed = n->enumStatus.find(index); failed != n->enumStatus.end()) return failed->second;
    if (index >= n->children.size()) return platform::RegStatus::kNoMoreItems;
    const std::u16string& child = n->children[index];
    if (child.size() + 1 > *nameUnits) return platform::RegStatus::kMoreData;
    std::copy(child.begin(), child.end(), name);
    name[child.size()] = u'\0';
    *nameUnits = static_cast<uint32_t>(child.size());
    return platform::RegStatus::kSuccess;
  }

  platform::RegStatus QueryValue(platform::RegKeyHandle key, std::u16string_view valueName, uint32_t* type,
                                 uint8_t* data, uint32_t* dataBytes) override {
    std::lock_guard lock(mu_);
    const Node* n = find(key);
    if (n == nullptr) return platform::RegStatus::kInvalidHandle;
    auto it = n->values.find(fold(valueName));
    if (it == n->values.end()) return platform::RegStatus::kFileNotFound;
    *type = it->second.type;
    auto size = static_cast<uint32_t>(it->second.bytes.size());
    if (data != nullptr && size > *dataBytes) {
      *dataBytes = size;
      return platform::RegStatus::kMoreData;
    }
    if (data != nullptr) std::memcpy(data, it->second.bytes.data(), size);
    *dataBytes = size;
    return platform::RegStatus::kSuccess;
  }

  platform::RegStatus CloseKey(platform::RegKeyHandle key) override {
    std::lock_guard lock(mu_);
    return open_.erase(key) == 1 ? platform::RegStatus::kSuccess : platform::RegStatus::kInvalidHandle;
  }

 private:
  struct Value {
    uint32_t type = platform::kRegNone;
    std::string bytes;
  };
  struct Node {
    std::vector<std::u16string> children;  // in the order added
    std::map<std::u16string, Value> values;  // by folded name
    platform::RegStatus openStatus = platform::RegStatus::kSuccess;
    platform::RegStatus countStatus = platform::RegStatus::kSuccess;
    std::map<uint32_t, platform::RegStatus> enumStatus;
  };

  static std::u16string fold(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
  }

  // The node at `path`, created with its parents when missing.
  Node& node(platform::RegRoot root, std::u16string_view path) {
    std::lock_guard lock(mu_);
    std::u16string soFar;
    Node* current = nullptr;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = std::min(path.find(u'\\', start), path.size());
      std::u16string_view part = path.substr(start, end - start);
      Node* parent = current;
      if (!soFar.empty()) soFar += u'\\';
      soFar += part;
      current = &keys_[{root, fold(soFar)}];
      if (parent != nullptr) {
        bool known = std::any_of(parent->children.begin(), parent->children.end(),
                                 [&](const std::u16string& c) { return fold(c) == fold(part); });
        if (!known) parent->children.emplace_back(part);
      }
      start = end + 1;
    }
    return *current;
  }

  const Node* find(platform::RegKeyHandle key) const {
    auto it = open_.find(key);
    return it == open_.end() ? nullptr : it->second;
  }

  std::mutex mu_;
  std::map<std::pair<platform::RegRoot, std::u16string>, Node> keys_;  // std::map: nodes never move
  std::map<platform::RegKeyHandle, Node*> open_;
  platform::RegKeyHandle next_ = 1;
};

}  // namespace sysinfo_test
