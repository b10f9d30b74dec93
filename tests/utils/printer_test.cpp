// The value printer's layouts, by kind of value.
#include "qz_scanner/utils/printer.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <complex>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "qz_scanner/utils/any_value.h"
#include "qz_scanner/utils/channel.h"
#include "qz_scanner/base/error.h"
#include "qz_scanner/utils/utils_debug.h"

namespace {

// kFields lists, in order, the members the printer walks, each with its printed name; kTypeName is
// printed before a record and inside list and map types.
struct X {
  int64_t A = 0;
  std::string B;
  static constexpr std::string_view kTypeName = "api.X";
  static constexpr auto kFields = std::make_tuple(utils::Field("A", &X::A), utils::Field("B", &X::B, "b"));
};

struct Middle {
  X Inner;
  std::vector<int64_t> L;
  static constexpr std::string_view kTypeName = "api.Middle";
  static constexpr auto kFields = std::make_tuple(utils::Field("Inner", &Middle::Inner), utils::Field("L", &Middle::L));
};

// `internal` is declared with NotSent, yet pp still prints it, as the Records test shows.
struct Outer {
  Middle M;
  utils::AnyValue Any;
  std::string internal;
  static constexpr std::string_view kTypeName = "api.Outer";
  static constexpr auto kFields = std::make_tuple(utils::Field("M", &Outer::M), utils::Field("Any", &Outer::Any),
                                                  utils::NotSent("internal", &Outer::internal));
};

struct Base {
  int64_t Code = 0;
  static constexpr std::string_view kTypeName = "api.Base";
  static constexpr auto kFields = std::make_tuple(utils::Field("Code", &Base::Code));
};
// Embedded<Base> prints the base part as a nested record under the name Base.
struct Derived : Base {
  bool Ok = false;
  static constexpr std::string_view kTypeName = "api.Derived";
  static constexpr auto kFields = std::make_tuple(utils::Embedded<Base>("Base"), utils::Field("Ok", &Derived::Ok));
};

// The tag only carries kTypeName, which NamedText uses: a Kind prints as quoted text, and a list
// of them as []api.Kind.
struct KindTag {
  static constexpr std::string_view kTypeName = "api.Kind";
};
using Kind = utils::NamedText<KindTag>;

TEST(Printer, Scalars) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Unsigned integers print in hex and signed ones in decimal, so int8_t 65 is 65, not a
  // character. Floating values switch to exponent form from 1e6 upward and below 1e-4, keeping
  // every digit: 123456 stays plain, 1234567 becomes 1.234567e+06. A float is widened first, hence
  // 0.1f's long digits. Text is quoted without escaping inner quotes or newlines, a duration
  // prints its nanoseconds, and an empty optional prints <nil>.
  const std::vector<Case> cases = {
      {utils::pp(nullptr), "<nil>"},
      {utils::pp(true), "true"},
      {utils::pp(uint8_t{65}), "0x41"},
      {utils::pp(int8_t{65}), "65"},
      {utils::pp(int64_t{-42}), "-42"},
      {utils::pp(uint64_t{0}), "0x0"},
      {utils::pp(uint64_t{0xDEADBEEFu}), "0xdeadbeef"},
      {utils::pp(std::numeric_limits<uint64_t>::max()), "0xffffffffffffffff"},
      {utils::pp(3.25), "3.25"},
      {utils::pp(123456.0), "123456"},
      {utils::pp(1e6), "1e+06"},
      {utils::pp(1234567.0), "1.234567e+06"},
      {utils::pp(0.0001), "0.0001"},
      {utils::pp(0.00001), "1e-05"},
      {utils::pp(1e21), "1e+21"},
      {utils::pp(1e100), "1e+100"},
      {utils::pp(0.0), "0"},
      {utils::pp(-0.0), "-0"},
      {utils::pp(0.1f), "0.10000000149011612"},
      {utils::pp(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {utils::pp(std::numeric_limits<double>::infinity()), "+Inf"},
      {utils::pp(-std::numeric_limits<double>::infinity()), "-Inf"},
      {utils::pp(std::complex<double>(1, 2)), "(1+2i)"},
      {utils::pp(std::complex<double>(-1.5, -2)), "(-1.5-2i)"},
      {utils::pp(std::complex<float>(0, std::numeric_limits<float>::infinity())), "(0+Infi)"},
      {utils::pp(std::string("say \"hi\"\nbye")), "\"say \"hi\"\nbye\""},
      {utils::pp(std::string_view("v")), "\"v\""},
      {utils::pp(Kind("CHROME_EXT")), "\"CHROME_EXT\""},
      {utils::pp(std::chrono::seconds(2)), "2000000000"},
      {utils::pp(std::optional<int64_t>()), "<nil>"},
      {utils::pp(std::optional<int64_t>(4)), "4"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(Printer, Lists) {
  // List types are written as []string for a vector and [2]uint8 for a fixed array; elements
  // follow the scalar rules, so uint8 elements print in hex.
  EXPECT_EQ(utils::pp(std::vector<std::string>{"a", "b"}), R"([]string{"a", "b"})");
  EXPECT_EQ(utils::pp(std::vector<std::string>{}), "[]string{}");
  EXPECT_EQ(utils::pp(std::array<uint8_t, 2>{1, 255}), "[2]uint8{0x1, 0xff}");
  EXPECT_EQ(utils::pp(std::vector<Kind>{"x"}), R"([]api.Kind{"x"})");
  EXPECT_EQ(utils::pp(std::vector<std::vector<int32_t>>{{1}, {}}), "[][]int32{[]int32{1}, []int32{}}");
  // Elements are rendered at the list's depth without their type name.
  EXPECT_EQ(utils::pp(std::vector<X>{{1, "x"}}), "[]api.X{{\n  A: 1, \n  B: \"x\"\n  }}");
  // At depth 3 the same list prints each record on one line.
  EXPECT_EQ(utils::stringifyList(std::vector<X>{{1, "x"}, {2, "y"}}, 3), "[]api.X{{A: 1, B: \"x\"}, {A: 2, B: \"y\"}}");
}

TEST(Printer, Maps) {
  // A map prints its size in parentheses, then one entry per line indented two spaces per level,
  // each with a trailing comma, and the closing brace on its own indented line, even when empty.
  EXPECT_EQ(utils::pp(std::map<std::string, int64_t>{}), "(0)map[string]int64{\n  }");
  EXPECT_EQ(utils::pp(std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}),
            "(2)map[string]int64{\n  \"a\" : 1,\n  \"b\" : 2,\n  }");
  // At depth 2 the entries are indented four spaces and a record value prints on one line without
  // its type name.
  EXPECT_EQ(utils::stringifyMap(std::map<std::string, X>{{"k", {1, "x"}}}, 2, true),
            "(1)map[string]api.X{\n    \"k\" : {A: 1, B: \"x\"},\n    }");
  std::map<std::string, utils::AnyValue> stats{{"CHROME_EXT", X{}}, {"none", utils::AnyValue()}};
  // A record inside an AnyValue in a map prints as its type name with empty braces; an empty
  // AnyValue prints as interface{} <nil>.
  EXPECT_EQ(utils::pp(stats),
            "(2)map[string]interface {}{\n  \"CHROME_EXT\" : api.X{},\n  \"none\" : interface{} <nil>,\n  }");
}

TEST(Printer, Records) {
  // At depth 1 each field goes on its own line, separated by ", " and a newline; at depths 3 and 4
  // the fields stay on one line, and the last argument picks whether the type name is printed.
  EXPECT_EQ(utils::pp(X{1, "x"}), "api.X {\n  A: 1, \n  B: \"x\"\n  }");
  EXPECT_EQ(utils::stringifyStruct(X{1, "x"}, 1, false), "{\n  A: 1, \n  B: \"x\"\n  }");
  EXPECT_EQ(utils::stringifyStruct(X{1, "x"}, 3, true), "api.X {A: 1, B: \"x\"}");
  EXPECT_EQ(utils::stringifyStruct(X{1, "x"}, 4, false), "{A: 1, B: \"x\"}");

  Outer o;
  o.M.Inner = {7, "q"};
  o.M.L = {1, 2};
  o.Any = std::vector<std::string>{"hidden"};
  o.internal = "i";
  // M prints over several lines while Inner, one level deeper, prints on one line. The AnyValue
  // holding a list shows only its type with empty braces, and the NotSent member is printed.
  EXPECT_EQ(utils::pp(o),
            "api.Outer {\n"
            "  M: api.Middle {\n"
            "    Inner: api.X {A: 7, B: \"q\"}, \n"
            "    L: []int64{1, 2}\n"
            "    }, \n"
            "  Any: []string{}, \n"
            "  internal: \"i\"\n"
            "  }");
  Outer empty;
  // An empty AnyValue field prints interface{} <nil>.
  EXPECT_NE(utils::pp(empty).find("  Any: interface{} <nil>, \n"), std::string::npos) << utils::pp(empty);

  Derived d;
  d.Code = 3;
  d.Ok = true;
  EXPECT_EQ(utils::pp(d), "api.Derived {\n  Base: api.Base {\n    Code: 3\n    }, \n  Ok: true\n  }");
}

TEST(Printer, PointersShowAddressAndTypeOnly) {
  // A raw or shared pointer shows only its address and (*type), never the pointee's fields, and a
  // null pointer shows <nil>(*api.X). An error prints the same way, and its message does not
  // appear.
  X x{1, "x"};
  const std::regex address("0x[0-9a-f]+\\(\\*api\\.X\\)");
  EXPECT_TRUE(std::regex_match(utils::pp(&x), address)) << utils::pp(&x);
  auto shared = std::make_shared<X>(x);
  EXPECT_TRUE(std::regex_match(utils::pp(shared), address)) << utils::pp(shared);
  X* none = nullptr;
  EXPECT_EQ(utils::pp(none), "<nil>(*api.X)");
  base::Error error("boom");
  const std::string shown = utils::pp(error);
  EXPECT_TRUE(std::regex_match(shown, std::regex("0x[0-9a-f]+\\(\\*utils\\.Error\\)"))) << shown;
  EXPECT_EQ(shown.find("boom"), std::string::npos);
}

TEST(Printer, AnyValueAtTheTopRendersWhatItHolds) {
  // At the top an AnyValue prints what it holds as if passed directly; inside a list each element
  // shows only its type.
  EXPECT_EQ(utils::pp(utils::AnyValue()), "<nil>");
  EXPECT_EQ(utils::pp(utils::AnyValue(X{1, "x"})), "api.X {\n  A: 1, \n  B: \"x\"\n  }");
  EXPECT_EQ(utils::pp(utils::AnyValue("t")), "\"t\"");
  EXPECT_EQ(utils::pp(std::vector<utils::AnyValue>{int64_t{1}, utils::AnyValue()}),
            "[]interface {}{int64{}, interface{} <nil>}");
}

TEST(Printer, UnknownKinds) {
  utils::Channel<std::string> channel(1);
  // Kinds with no layout print as UNKNOWN_VALUE with a type description; for std::function only
  // that prefix is checked.
  EXPECT_EQ(utils::pp(channel), "UNKNOWN_VALUE(chan string)");
  std::function<void()> f;
  EXPECT_EQ(utils::pp(f).rfind("UNKNOWN_VALUE(", 0), 0u) << utils::pp(f);
}

TEST(Printer, LogLinesRenderRecords) {
  std::string line;
  utils::SetLogSinkForTesting([&](std::string_view text) { line = text; });
  // LogMsg renders non-text values with pp's multi-line record layout; the sink keeps only the
  // last line and is cleared before the check.
  utils::LogMsg("value: ", X{2, "y"});
  utils::SetLogSinkForTesting(nullptr);
  EXPECT_NE(line.find("value: api.X {\n  A: 2, \n  B: \"y\"\n  }"), std::string::npos) << line;
}

}  // namespace
