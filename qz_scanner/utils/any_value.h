// AnyValue: a slot holding nothing or one value of any JSON-writable type (a record, a
// text, a number, a list, a map, ...). Used wherever a record carries "a value of any
// type": a result's Info, a report's data, the statistics, the answers to the page.
//
//   utils::AnyValue info = ChromeExtensionInfo{...};   // implicit, like assigning to an interface
//   utils::AnyValue none;                              // empty: JSON null
//   std::map<std::string, utils::AnyValue> m{{"Status", "OK"}, {"Count", int64_t{3}}};
//   if (const auto* ext = info.As<ChromeExtensionInfo>()) ...
//
// Texts given as C strings or string views are stored as std::string. The held value is
// immutable and shared between copies, so copying is cheap and copies may be read from
// several tasks at once.
//
// JSON (json.h): an empty slot is null, otherwise the held value's encoding. Printer
// (printer.h): as a field, list element or map value a slot shows only the held type's
// name and "{}" ("interface{} <nil>" when empty); pp() of a slot itself renders the held
// value (or "<nil>").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qz_scanner/utils/json_encode.h"
#include "qz_scanner/utils/printer_impl.h"
#include "qz_scanner/utils/record.h"

namespace utils {

class AnyValue {
  template <typename T>
  using Stored = std::conditional_t<kIsText<std::remove_cvref_t<T>> || kIsText<std::decay_t<T>>, std::string,
                                    std::remove_cvref_t<T>>;

 public:
  AnyValue() = default;
  AnyValue(std::nullptr_t) {}

  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, AnyValue> && !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>)
  AnyValue(T&& value) : holder_(std::make_shared<const Holder<Stored<T>>>(Stored<T>(std::forward<T>(value)))) {}

  bool empty() const { return holder_ == nullptr; }
  explicit operator bool() const { return holder_ != nullptr; }

  // The held value's type name as the printer writes it ("api.ChromeExtensionInfo",
  // "map[string]interface {}"); empty for an empty slot.
  std::string TypeName() const { return holder_ ? holder_->typeName() : std::string(); }

  // The held value when it is exactly a T, else nullptr.
  template <typename T>
  const T* As() const {
    auto* holder = dynamic_cast<const Holder<T>*>(holder_.get());
    return holder ? &holder->value : nullptr;
  }

  // Used by the JSON writer and the printer.
  void appendJSON(json_detail::Encoder& e) const {
    if (holder_) {
      holder_->appendJSON(e);
    } else {
      e.out += "null";
    }
  }
  std::string stringifyHeld(int depth, bool showTypeName) const {
    return holder_ ? holder_->stringify(depth, showTypeName) : std::string("<nil>");
  }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual std::string typeName() const = 0;
    virtual void appendJSON(json_detail::Encoder& e) const = 0;
    virtual std::string stringify(int depth, bool showTypeName) const = 0;
  };

  template <typename T>
  struct Holder final : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}

    std::string typeName() const override { return utils::TypeName<T>(); }
    void appendJSON(json_detail::Encoder& e) const override {
      if constexpr (json_detail::encodable<T>()) {
        json_detail::encode(e, value);
      } else {
        e.fail("json: unsupported type: " + utils::TypeName<T>());
      }
    }
    std::string stringify(int depth, bool showTypeName) const override {
      return utils::stringify(value, depth, showTypeName);
    }

    const T value;
  };

  std::shared_ptr<const HolderBase> holder_;
};

// The printer's entry point for a slot: the held value itself, at depth 1.
inline std::string pp(const AnyValue& value) { return value.stringifyHeld(1, true); }

}  // namespace utils
