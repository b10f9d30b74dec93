// Record declarations: the one list of field descriptors, declared next to a struct's
// fields, that drives the JSON encoder and decoder (json.h) and the value printer
// (printer.h). Adding a field to a record is one line in its kFields.
//
// A record is a struct with two static members:
//
//   struct ClassificationResponse {
//     bool Status = false;
//     ResponseAction Action;
//     std::string SampleID;
//     MalwareQZID QZID;
//
//     static constexpr std::string_view kTypeName = "api.ClassificationResponse";
//     static constexpr auto kFields = std::make_tuple(
//         utils::Field("Status", &ClassificationResponse::Status, "status"),
//         utils::Field("Action", &ClassificationResponse::Action, "action"),
//         utils::Field("SampleID", &ClassificationResponse::SampleID, "sample_id"),
//         utils::Field("QZID", &ClassificationResponse::QZID, "qzid"));
//   };
//
// kTypeName is the name the printer shows ("<package>.<Type>") and the decoder names in
// its errors. kFields lists every field, in order; that order is the order of the JSON
// members and of the printed fields. The descriptors:
//
//   Field(name, &C::m)          written and read under the field's own name
//   Field(name, &C::m, "key")   written and read under "key"
//   NotSent(name, &C::m)        printed, but never written to nor read from JSON
//   Embedded(name, &C::m)       a member record whose own fields are written and read as
//                               members of this object, in this place
//   Embedded<Base>(name)        the same for a base class: `struct QZAPIResponse : QZAPIError`
//                               with Embedded<QZAPIError>("QZAPIError") gives promoted
//                               members (resp.ErrCode) and a flat JSON object
//
// `name` is what the printer shows; for an embedded record it is the record's type name
// without package ("QZAPIError"), the way such a field is named. JSON keys must be unique
// within a record, embedded records included.
//
// Records live at namespace scope (a local class cannot have static data members). A
// class derived from a record must declare its own kTypeName and kFields, or it would
// pass for its base.
//
// Field types that every consumer understands:
//   bool; signed and unsigned integers; double; std::string; std::vector<T>;
//   std::map<K, V> with text keys (std::string or a NamedText); std::optional<T>; other
//   records; AnyValue (any_value.h); NamedText<Tag> (a distinct text type); types with
//   their own hooks (below). Other kinds (float, std::array, std::unordered_map, pointers,
//   base::Error, std::complex, std::chrono::duration, utils::Channel) are understood by
//   the printer only.
//
// Hooks a non-record type may offer:
//   Underlying()      (const and non-const) the value of the type's underlying kind, e.g.
//                     the int64_t inside MalwareQZID; the printer renders that kind, the
//                     encoder writes it and, without UnmarshalJSON, the decoder reads it
//   kTypeName         its printed name
//   base::Status UnmarshalJSON(const utils::JSONValue&)
//                     its own decoding; called for a JSON null too. Its error fails the
//                     whole decode.
#pragma once

#include <array>
#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qz_scanner/base/error.h"

namespace utils {

class AnyValue;
template <typename T>
class Channel;

// A parsed JSON document, members in document order; what UnmarshalJSON hooks receive.
using JSONValue = nlohmann::ordered_json;

enum class FieldKind { kSent, kNotSent, kEmbedded };

// A field reached through a pointer to member.
template <typename C, typename M, FieldKind K>
struct MemberField {
  using value_type = M;
  static constexpr FieldKind kind = K;

  std::string_view name;
  std::string_view key;
  M C::*member;

  template <typename Obj>
  constexpr auto& get(Obj& object) const {
    return object.*member;
  }
};

// An embedded base class.
template <typename B>
struct BaseField {
  using value_type = B;
  static constexpr FieldKind kind = FieldKind::kEmbedded;

  std::string_view name;
  std::string_view key;

  template <typename Obj>
  constexpr auto& get(Obj& object) const {
    if constexpr (std::is_const_v<Obj>) {
      return static_cast<const B&>(object);
    } else {
      return static_cast<B&>(object);
    }
  }
};

template <typename C, typename M>
constexpr MemberField<C, M, FieldKind::kSent> Field(std::string_view name, M C::*member) {
  return {name, name, member};
}
template <typename C, typename M>
constexpr MemberField<C, M, FieldKind::kSent> Field(std::string_view name, M C::*member, std::string_view key) {
  return {name, key, member};
}
template <typename C, typename M>
constexpr MemberField<C, M, FieldKind::kNotSent> NotSent(std::string_view name, M C::*member) {
  return {name, name, member};
}
template <typename C, typename M>
constexpr MemberField<C, M, FieldKind::kEmbedded> Embedded(std::string_view name, M C::*member) {
  return {name, name, member};
}
template <typename B>
constexpr BaseField<B> Embedded(std::string_view name) {
  return {name, name};
}

template <typename T>
concept Record = requires {
  T::kFields;
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};

// Calls f(descriptor) for each field of the record T, in declaration order.
template <Record T, typename F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... descriptor) { (f(descriptor), ...); }, T::kFields);
}

// A distinct text type (a named string): printed quoted, written as a JSON string, and
// not interchangeable with another NamedText. Tag supplies kTypeName:
//
//   struct ResponseActionTag { static constexpr std::string_view kTypeName = "api.ResponseAction"; };
//   using ResponseAction = utils::NamedText<ResponseActionTag>;
template <typename Tag>
class NamedText {
 public:
  static constexpr std::string_view kTypeName = Tag::kTypeName;

  NamedText() = default;
  NamedText(std::string value) : value_(std::move(value)) {}
  NamedText(std::string_view value) : value_(value) {}
  NamedText(const char* value) : value_(value) {}

  // The text itself.
  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  std::string& Underlying() { return value_; }
  const std::string& Underlying() const { return value_; }

  friend bool operator==(const NamedText&, const NamedText&) = default;
  friend auto operator<=>(const NamedText&, const NamedText&) = default;
  friend bool operator==(const NamedText& a, std::string_view b) { return a.value_ == b; }
  friend bool operator==(const NamedText& a, const std::string& b) { return a.value_ == b; }
  friend bool operator==(const NamedText& a, const char* b) { return a.value_ == b; }

 private:
  std::string value_;
};

// ---- Type classification shared by the encoder, the decoder and the printer ----

namespace record_detail {

template <typename T>
struct isVector : std::false_type {};
template <typename T, typename A>
struct isVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct isStdArray : std::false_type {};
template <typename T, size_t N>
struct isStdArray<std::array<T, N>> : std::true_type {};

template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct isMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct isMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct isMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T>
struct isSmartPointer : std::false_type {};
template <typename T>
struct isSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct isSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
struct isComplex : std::false_type {};
template <typename T>
struct isComplex<std::complex<T>> : std::true_type {};

template <typename T>
struct isDuration : std::false_type {};
template <typename R, typename P>
struct isDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct isChannel : std::false_type {};
template <typename T>
struct isChannel<Channel<T>> : std::true_type {
  using element_type = T;
};

template <typename T>
struct isNamedText : std::false_type {};
template <typename Tag>
struct isNamedText<NamedText<Tag>> : std::true_type {};

}  // namespace record_detail

template <typename T>
concept HasUnderlying = requires(T& t, const T& c) {
  t.Underlying();
  c.Underlying();
};

template <typename T>
concept HasUnmarshalHook = requires(T& t, const JSONValue& v) {
  { t.UnmarshalJSON(v) };
};

// Plain text: std::string, std::string_view, C strings and character arrays.
template <typename T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*> ||
    (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <typename T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

namespace record_detail {
std::string demangledName(const char* mangled);
}

// The name of T as the printer writes it and the decoder's errors name it: "int64",
// "string", "[]string", "map[string]interface {}", "*api.ScanSessionData", or the
// record's kTypeName.
template <typename T>
std::string TypeName() {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (isComplex<T>::value) {
    return std::is_same_v<typename T::value_type, float> ? "complex64" : "complex128";
  } else if constexpr (kIsText<T>) {
    return "string";
  } else if constexpr (std::is_same_v<T, AnyValue>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<T, base::Error>) {
    return "utils.Error";
  } else if constexpr (requires { T::kTypeName; }) {
    return std::string(T::kTypeName);
  } else if constexpr (isDuration<T>::value) {
    return "time.Duration";
  } else if constexpr (isVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (isStdArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeName<typename T::value_type>();
  } else if constexpr (std::is_array_v<T>) {
    return "[" + std::to_string(std::extent_v<T>) + "]" + TypeName<std::remove_cv_t<std::remove_extent_t<T>>>();
  } else if constexpr (isMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (isOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (std::is_pointer_v<T>) {
    return "*" + TypeName<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else if constexpr (isSmartPointer<T>::value) {
    return "*" + TypeName<std::remove_cv_t<typename T::element_type>>();
  } else if constexpr (isChannel<T>::value) {
    return "chan " + TypeName<typename isChannel<T>::element_type>();
  } else {
    return demangledName(typeid(T).name());
  }
}

}  // namespace utils
