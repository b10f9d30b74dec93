// The JSON conventions of records: encoding layout and escaping, and the decoding rules.
#include "qz_scanner/utils/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qz_scanner/config/scanner_config.h"

namespace {

// Each Field names the member, then the key it is written under. Inner is written as
// {"n":…,"s":…}.
struct Inner {
  int64_t N = 0;
  std::string S;

  static constexpr std::string_view kTypeName = "test.Inner";
  static constexpr auto kFields = std::make_tuple(utils::Field("N", &Inner::N, "n"), utils::Field("S", &Inner::S, "s"));
};

struct Base {
  int64_t Code = 0;
  std::string Msg;

  static constexpr std::string_view kTypeName = "test.Base";
  static constexpr auto kFields =
      std::make_tuple(utils::Field("Code", &Base::Code, "code"), utils::Field("Msg", &Base::Msg, "msg"));
};

// The tag only supplies the type name that Label reports in decode errors, as in "of type
// test.Label".
struct LabelTag {
  static constexpr std::string_view kTypeName = "test.Label";
};
using Label = utils::NamedText<LabelTag>;

// One of every kind of field.
struct Everything : Base {
  bool Flag = false;
  int64_t Signed = 0;
  uint32_t Unsigned = 0;
  double Real = 0;
  std::string Text;
  // Hidden is marked NotSent below, so no encoded output contains it.
  std::string Hidden;
  std::vector<std::string> List;
  std::optional<std::vector<int64_t>> MaybeList;
  std::map<std::string, int64_t> Map;
  // Nested and Flat share a type, but Nested is written as its own object under "nested", while
  // Flat's n and s are spliced into the outer object.
  Inner Nested;
  Inner Flat;
  utils::AnyValue Any;
  Label Tag;

  static constexpr std::string_view kTypeName = "test.Everything";
  // Field order sets output order. Embedded<Base> places code and msg right after flag, not first.
  // Fields given no key, such as Signed, are written under their member name.
  static constexpr auto kFields = std::make_tuple(
      utils::Field("Flag", &Everything::Flag, "flag"), utils::Embedded<Base>("Base"),
      utils::Field("Signed", &Everything::Signed), utils::Field("Unsigned", &Everything::Unsigned),
      utils::Field("Real", &Everything::Real), utils::Field("Text", &Everything::Text, "text"),
      utils::NotSent("Hidden", &Everything::Hidden), utils::Field("List", &Everything::List, "list"),
      utils::Field("MaybeList", &Everything::MaybeList), utils::Field("Map", &Everything::Map, "map"),
      utils::Field("Nested", &Everything::Nested, "nested"), utils::Embedded("Flat", &Everything::Flat),
      utils::Field("Any", &Everything::Any), utils::Field("Tag", &Everything::Tag, "tag"));
};

struct Row {
  std::string Name;
  int64_t QZID = 0;
  static constexpr std::string_view kTypeName = "test.Row";
  static constexpr auto kFields = std::make_tuple(utils::Field("Name", &Row::Name), utils::Field("QZID", &Row::QZID));
};
struct Answer {
  std::string Status;
  std::vector<Row> Results;
  std::map<std::string, int> Empty;
  std::optional<std::vector<int>> NoItems;
  static constexpr std::string_view kTypeName = "test.Answer";
  static constexpr auto kFields =
      std::make_tuple(utils::Field("Status", &Answer::Status), utils::Field("Results", &Answer::Results),
                      utils::Field("Empty", &Answer::Empty), utils::Field("NoItems", &Answer::NoItems));
};

// K's only key is a lower-case "k", so a key that case-folds to k can reach it.
struct K {
  int64_t Value = 0;
  static constexpr std::string_view kTypeName = "test.K";
  static constexpr auto kFields = std::make_tuple(utils::Field("Value", &K::Value, "k"));
};

// On failure the check fails and "<error>" is returned, so the caller's comparison also fails
// instead of reading an empty expected.
std::string encoded(const auto& value) {
  auto text = utils::ToJSON(value);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("<error>");
}

// An empty vector encodes as null and an empty map as {}. Hidden is absent. The keys n and s
// appear twice, once inside "nested" and once flattened from Flat.
TEST(JSONEncode, FreshRecordWritesEveryMemberInFieldOrder) {
  EXPECT_EQ(encoded(Everything{}),
            R"({"flag":false,"code":0,"msg":"","Signed":0,"Unsigned":0,"Real":0,"text":"","list":null,)"
            R"("MaybeList":null,"map":{},"nested":{"n":0,"s":""},"n":0,"s":"","Any":null,"tag":""})");
}

TEST(JSONEncode, FilledRecord) {
  Everything e;
  e.Flag = true;
  e.Code = -7;
  e.Msg = "m";
  // The minimum is written as an expression because the literal 9223372036854775808 does not fit
  // in int64.
  e.Signed = -9223372036854775807 - 1;
  e.Unsigned = 4294967295u;
  e.Real = 3.25;
  e.Text = "t";
  e.Hidden = "never written";
  e.List = {"b", "a"};
  // A present but empty optional vector encodes as [], unlike the empty List earlier, which gives
  // null.
  e.MaybeList = std::vector<int64_t>{};
  // Inserted as z, a, M, the keys are written as M, a, z: sorted bytewise, so upper case comes
  // first.
  e.Map = {{"z", 1}, {"a", 2}, {"M", 3}};
  e.Nested = {5, "x"};
  e.Flat = {6, "y"};
  // Any holding a record is written with that record's own keys.
  e.Any = Inner{7, "z"};
  e.Tag = "CHROME_EXT";
  EXPECT_EQ(encoded(e),
            R"({"flag":true,"code":-7,"msg":"m","Signed":-9223372036854775808,"Unsigned":4294967295,"Real":3.25,)"
            R"("text":"t","list":["b","a"],"MaybeList":[],"map":{"M":3,"a":2,"z":1},"nested":{"n":5,"s":"x"},)"
            R"("n":6,"s":"y","Any":{"n":7,"s":"z"},"tag":"CHROME_EXT"})");
}

TEST(JSONEncode, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f\0", 5), R"("\u0001\u001f\u0008\u000c\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},                       // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},             // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},   // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x82", R"("\ufffd\ufffd")"},
  };
  // JSONQuote and ToJSON on a string must agree exactly.
  for (const auto& c : cases) {
    EXPECT_EQ(utils::JSONQuote(c.in), c.out) << "input: " << c.in;
    EXPECT_EQ(encoded(c.in), c.out);
  }
}

TEST(JSONEncode, Numbers) {
  struct Case {
    double in;
    std::string out;
  };
  // These cases place the switch to exponent form between 1e20 and 1e21 at the top and between
  // 1e-6 and 1e-7 at the bottom. Negative zero keeps its sign.
  const std::vector<Case> cases = {
      {0, "0"},          {-0.0, "-0"},
      {1, "1"},          {3.25, "3.25"},
      {0.1, "0.1"},      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {123456789e15, "1.23456789e+23"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {5e-324, "5e-324"}, {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.in), c.out) << c.in;
  // Integers of any width are written in full, including the largest uint64 and a signed 8-bit
  // value.
  EXPECT_EQ(encoded(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(encoded(int8_t{-5}), "-5");
  // NaN and infinity have no JSON form, so encoding fails. rfind(prefix, 0) == 0 checks that the
  // message starts with the prefix.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto text = utils::ToJSON(std::vector<double>{bad});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message().rfind("json: unsupported value: ", 0), 0u) << text.error().message();
  }
}

TEST(JSONEncode, ContainersAndSlots) {
  // An empty vector is null, but a present optional holding an empty vector is []. An empty map is
  // {}, while an absent optional map is null.
  EXPECT_EQ(encoded(std::vector<std::string>{}), "null");
  EXPECT_EQ(encoded(std::optional<std::vector<std::string>>{}), "null");
  EXPECT_EQ(encoded(std::optional<std::vector<std::string>>{std::vector<std::string>{}}), "[]");
  EXPECT_EQ(encoded(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(encoded(std::optional<std::map<std::string, int>>{}), "null");
  std::map<std::string, int> sorted{{"b", 2}, {"a", 1}, {"c", 3}, {"B", 0}};
  EXPECT_EQ(encoded(sorted), R"({"B":0,"a":1,"b":2,"c":3})");
  // Map keys of a named-text type are written as their text and sorted the same way.
  std::map<Label, int> labelled{{Label("y"), 1}, {Label("x"), 2}};
  EXPECT_EQ(encoded(labelled), R"({"x":2,"y":1})");
  EXPECT_EQ(encoded(utils::AnyValue()), "null");
  EXPECT_EQ(encoded(utils::AnyValue("a<b")), R"("a\u003cb")");
  // AnyValue entries keep their own JSON kind, and nullptr becomes null. The keys come out sorted
  // as Count, None, Status.
  std::map<std::string, utils::AnyValue> answer{{"Status", "OK"}, {"Count", int64_t{3}}, {"None", nullptr}};
  EXPECT_EQ(encoded(answer), R"({"Count":3,"None":null,"Status":"OK"})");
}

// A std::function held in AnyValue has no JSON form, so encoding reports an unsupported type
// rather than writing something.
TEST(JSONEncode, AnyValueOfTypeWithoutJSONFormFails) {
  int target = 0;
  std::function<void()> f = [&] { ++target; };
  auto text = utils::ToJSON(utils::AnyValue(f));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message().rfind("json: unsupported type: ", 0), 0u) << text.error().message();
}

TEST(JSONIndent, MatchesThePageLayout) {
  // Status packs braces, brackets, a colon and quotes inside a string, so only structural
  // characters may start new lines or indent.
  Answer a{"O{K}, [x]: \"y\"", {{"a", 1}, {"b", 2}}, {}, std::vector<int>{}};
  auto text = utils::ToJSONIndent(a, "", "  ");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"Status\": \"O{K}, [x]: \\\"y\\\"\",\n"
            "  \"Results\": [\n"
            "    {\n"
            "      \"Name\": \"a\",\n"
            "      \"QZID\": 1\n"
            "    },\n"
            "    {\n"
            "      \"Name\": \"b\",\n"
            "      \"QZID\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"Empty\": {},\n"
            "  \"NoItems\": []\n"
            "}");
  // The prefix starts every line except the first, and the indent is repeated once per nesting
  // depth.
  auto prefixed = utils::ToJSONIndent(std::vector<int>{1}, ">", "\t");
  ASSERT_TRUE(prefixed.has_value());
  EXPECT_EQ(*prefixed, "[\n>\t1\n>]");
  // An absent optional vector is written as null, and Empty stays {} on one line.
  Answer none{"OK", {}, {}, std::nullopt};
  EXPECT_EQ(utils::ToJSONIndent(none, "", "  ").value_or(""),
            "{\n  \"Status\": \"OK\",\n  \"Results\": null,\n  \"Empty\": {},\n  \"NoItems\": null\n}");
}

// ---- Decoding ----

TEST(JSONDecode, Rules) {
  struct Case {
    const char* name;
    const char* json;
    std::string expectedError;  // empty: success
    // Checked on a record that started as `start()`.
    std::function<void(const Everything&)> check;
  };
  // Each case starts from this pre-filled record, so its check can tell which fields decoding
  // overwrote, kept or merged.
  auto start = [] {
    Everything e;
    e.Signed = 11;
    e.Text = "old";
    e.List = {"old"};
    e.Map = {{"keep", 1}};
    e.Hidden = "hidden";
    e.Nested = {1, "n"};
    return e;
  };
  // Keys match case-insensitively, and an exact match beats any folded match. Null leaves a field
  // as it was, and maps merge into what is there. After a type error, decoding carries on, and
  // only the first error is returned. Error paths use the JSON keys, prefixed by the innermost
  // struct's type name.
  const std::vector<Case> cases = {
      {"all kinds",
       R"({"flag":true,"code":-3,"msg":"m","Signed":-4,"Unsigned":4000000000,"Real":2.5,"text":"\u003c\ud83d\ude00",)"
       R"("list":["a","b"],"MaybeList":[1],"map":{"new":2},"nested":{"n":9},"n":8,"s":"flat","tag":"T"})",
       "",
       [](const Everything& e) {
         EXPECT_TRUE(e.Flag);
         EXPECT_EQ(e.Code, -3);
         EXPECT_EQ(e.Msg, "m");
         EXPECT_EQ(e.Signed, -4);
         EXPECT_EQ(e.Unsigned, 4000000000u);
         EXPECT_EQ(e.Real, 2.5);
         EXPECT_EQ(e.Text, "<\xF0\x9F\x98\x80");
         EXPECT_EQ(e.List, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(e.MaybeList, (std::vector<int64_t>{1}));
         // The existing "keep" entry survives next to the decoded "new" entry.
         EXPECT_EQ(e.Map, (std::map<std::string, int64_t>{{"keep", 1}, {"new", 2}}));
         EXPECT_EQ(e.Nested.N, 9);
         EXPECT_EQ(e.Nested.S, "n");  // absent inside a nested record: kept
         EXPECT_EQ(e.Flat.N, 8);
         EXPECT_EQ(e.Flat.S, "flat");
         EXPECT_EQ(e.Tag, "T");
       }},
      {"keys without regard to case", R"({"FLAG":true,"Text":"new","LIST":["x"],"Nested":{"N":2},"sIgNeD":5})", "",
       [](const Everything& e) {
         EXPECT_TRUE(e.Flag);
         EXPECT_EQ(e.Text, "new");
         EXPECT_EQ(e.List, std::vector<std::string>{"x"});
         EXPECT_EQ(e.Nested.N, 2);
         EXPECT_EQ(e.Signed, 5);
       }},
      {"exact key wins, before or after", R"({"text":"exact","TEXT":"folded","SIGNED":1,"Signed":2,"signed":3})", "",
       [](const Everything& e) {
         // "text" is Text's exact key, so it wins over "TEXT" even though "TEXT" comes later.
         EXPECT_EQ(e.Text, "exact");
         // Signed has no separate key, so "Signed" is exact and wins over "SIGNED" before it and
         // "signed" after it.
         EXPECT_EQ(e.Signed, 2);
       }},
      {"last inexact key wins", R"({"TEXT":"first","Text":"second"})", "",
       [](const Everything& e) { EXPECT_EQ(e.Text, "second"); }},
      {"unknown keys ignored", R"({"unknown":[1,{"a":2}],"Hidden":"x","other":null})", "",
       [](const Everything& e) {
         EXPECT_EQ(e.Hidden, "hidden");  // not-sent fields are never read
         EXPECT_EQ(e.Text, "old");
       }},
      {"null leaves fields", R"({"text":null,"list":null,"map":null,"nested":null,"Signed":null,"Any":null})", "",
       [](const Everything& e) {
         EXPECT_EQ(e.Text, "old");
         EXPECT_EQ(e.List, std::vector<std::string>{"old"});
         EXPECT_EQ(e.Map.size(), 1u);
         EXPECT_EQ(e.Nested.S, "n");
         EXPECT_EQ(e.Signed, 11);
       }},
      {"array replaces the list", R"({"list":[]})", "", [](const Everything& e) { EXPECT_TRUE(e.List.empty()); }},
      {"any value keeps JSON's own types", R"({"Any":{"b":[1,"x",true,null],"a":{}}})", "",
       [](const Everything& e) {
         // An object decoded into AnyValue becomes a string-keyed map of untyped values.
         // Re-encoding it sorts the keys.
         EXPECT_EQ(e.Any.TypeName(), "map[string]interface {}");
         EXPECT_EQ(encoded(e.Any), R"({"a":{},"b":[1,"x",true,null]})");
       }},
      {"text where a number is due", R"({"Signed":"60","text":"decoded anyway"})",
       "json: cannot unmarshal string into struct field Everything.Signed of type int64",
       [](const Everything& e) {
         // Quoted numbers are refused and the field keeps 11, but the "text" key after it is still
         // decoded.
         EXPECT_EQ(e.Signed, 11);
         EXPECT_EQ(e.Text, "decoded anyway");
       }},
      {"fraction for an integer", R"({"Signed":1.5})",
       "json: cannot unmarshal number 1.5 into struct field Everything.Signed of type int64",
       [](const Everything& e) { EXPECT_EQ(e.Signed, 11); }},
      {"exponent for an integer", R"({"Signed":1e2})",
       "json: cannot unmarshal number 100 into struct field Everything.Signed of type int64", [](const Everything&) {}},
      {"integer out of range", R"({"Unsigned":4294967296})",
       "json: cannot unmarshal number 4294967296 into struct field Everything.Unsigned of type uint32",
       [](const Everything& e) { EXPECT_EQ(e.Unsigned, 0u); }},
      {"negative for unsigned", R"({"Unsigned":-1})",
       "json: cannot unmarshal number -1 into struct field Everything.Unsigned of type uint32", [](const Everything&) {}},
      {"beyond int64", R"({"Signed":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into struct field Everything.Signed of type int64",
       [](const Everything&) {}},
      {"number for a flag", R"({"flag":1})", "json: cannot unmarshal number into struct field Everything.flag of type bool",
       [](const Everything& e) { EXPECT_FALSE(e.Flag); }},
      {"number for a text", R"({"text":5})", "json: cannot unmarshal number into struct field Everything.text of type string",
       [](const Everything& e) { EXPECT_EQ(e.Text, "old"); }},
      {"number for a named text", R"({"tag":5})",
       "json: cannot unmarshal number into struct field Everything.tag of type test.Label",
       [](const Everything& e) { EXPECT_TRUE(e.Tag.empty()); }},
      {"text for a record", R"({"nested":"x"})",
       "json: cannot unmarshal string into struct field Everything.nested of type test.Inner", [](const Everything&) {}},
      {"wrong type inside a nested record", R"({"nested":{"n":"1","s":"kept going"}})",
       "json: cannot unmarshal string into struct field Inner.nested.n of type int64",
       [](const Everything& e) {
         // Inside the nested record, n still shows the value given in the case, and s after it
         // decodes, yet the first error names the path as Inner.nested.n.
         EXPECT_EQ(e.Nested.N, 1);
         EXPECT_EQ(e.Nested.S, "kept going");
       }},
      {"object for a list", R"({"list":{}})", "json: cannot unmarshal object into struct field Everything.list of type []string",
       [](const Everything& e) { EXPECT_EQ(e.List, std::vector<std::string>{"old"}); }},
      {"wrong list element", R"({"list":["a",2,"c"]})",
       "json: cannot unmarshal number into struct field Everything.list of type string",
       [](const Everything& e) { EXPECT_EQ(e.List, (std::vector<std::string>{"a", "", "c"})); }},
      {"first error is the one returned", R"({"flag":"x","text":1})",
       "json: cannot unmarshal string into struct field Everything.flag of type bool", [](const Everything&) {}},
      {"array for the record", R"([1])", "json: cannot unmarshal array into value of type test.Everything",
       [](const Everything& e) { EXPECT_EQ(e.Text, "old"); }},
      {"not JSON", R"({"text":"new",)", "unexpected end of JSON input",
       [](const Everything& e) { EXPECT_EQ(e.Text, "old"); }},
      {"trailing garbage", R"({"text":"new"} x)", "invalid character 'x' in JSON input at offset 15",
       [](const Everything& e) { EXPECT_EQ(e.Text, "old"); }},
      {"empty input", "", "unexpected end of JSON input", [](const Everything&) {}},
      {"invalid UTF-8 read as U+FFFD", "{\"text\":\"a\xFF\"}", "",
       [](const Everything& e) { EXPECT_EQ(e.Text, "a\xEF\xBF\xBD"); }},
      {"unpaired surrogate read as U+FFFD", R"({"text":"\ud800x\udc00"})", "",
       [](const Everything& e) { EXPECT_EQ(e.Text, "\xEF\xBF\xBDx\xEF\xBF\xBD"); }},
  };
  // Each case decodes into a fresh copy from start() and then runs its check whether or not an
  // error came back, so partial results are tested too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Everything e = start();
    auto status = utils::FromJSON(c.json, e);
    if (c.expectedError.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.expectedError);
    }
    c.check(e);
  }
}

// The Kelvin sign U+212A case-folds to ASCII k. A key can only reach a field whose own key folds
// the same way.
TEST(JSONDecode, KelvinSignMatchesK) {
  Inner in;
  ASSERT_TRUE(utils::FromJSON("{\"\xE2\x84\xAA\":1}", in).has_value());
  EXPECT_EQ(in.N, 0);  // the key is "n": nothing to fold into
  K k;
  ASSERT_TRUE(utils::FromJSON("{\"\xE2\x84\xAA\":3}", k).has_value());
  EXPECT_EQ(k.Value, 3);
}

TEST(JSONDecode, DeepNestingIsRefused) {
  utils::AnyValue any;
  // 10001 nested arrays exceed the limit and 100 do not, so the limit lies between those two
  // depths.
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  auto status = utils::FromJSON(deep, any);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "json: exceeded max depth");
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(utils::FromJSON(ok, any).has_value());
  // Brackets inside a string do not count toward the depth.
  std::string bracketsInText = "\"" + std::string(20000, '[') + "\"";
  EXPECT_TRUE(utils::FromJSON(bracketsInText, any).has_value());
}

TEST(JSONDecode, MapsAndTopLevelValues) {
  std::map<Label, Inner> byLabel{{Label("keep"), {1, "k"}}};
  ASSERT_TRUE(utils::FromJSON(R"({"x":{"N":2},"y":null})", byLabel).has_value());
  // Decoding into the map adds "x" and "y" and keeps "keep", which gives three entries.
  EXPECT_EQ(byLabel.size(), 3u);
  EXPECT_EQ(byLabel[Label("x")].N, 2);
  EXPECT_EQ(byLabel[Label("y")].N, 0);  // a null entry is a zero value
  std::map<std::string, int64_t> numbers;
  auto status = utils::FromJSON(R"({"a":"1"})", numbers);
  ASSERT_FALSE(status.has_value());
  // A type error inside a map names only the value type, since no struct field is involved.
  EXPECT_EQ(status.error().message(), "json: cannot unmarshal string into value of type int64");
  int64_t n = 5;
  // A top-level null leaves the target untouched.
  EXPECT_TRUE(utils::FromJSON("null", n).has_value());
  EXPECT_EQ(n, 5);
}

TEST(JSONDecode, RoundTripOfTheConfiguration) {
  config::ScannerConfig c;
  c.LocalServerPort = 9999;
  c.Chrome.ScanDirs = {"a", "b"};
  // TempDir is set here but does not appear in the output, and after decoding it comes back empty.
  c.Chrome.TempDir = "never sent";
  c.RecentDownloads.MaxFileSize = 100;
  auto text = utils::ToJSON(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"local_server_port":9999,"timeout_sec":0,"user_token_wait_time_sec":0,)"
            R"("firefox":{"scan_dirs":null,"scan_file_types":null,"max_file_size":0},)"
            R"("chrome":{"scan_dirs":["a","b"],"scan_file_types":null,"max_file_size":0},)"
            R"("recent_downloads":{"scan_dirs":null,"scan_file_types":null,"max_file_size":100}})");
  config::ScannerConfig back;
  ASSERT_TRUE(utils::FromJSON(*text, back).has_value());
  EXPECT_EQ(back.LocalServerPort, 9999);
  EXPECT_EQ(back.Chrome.ScanDirs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back.Chrome.TempDir, "");
  EXPECT_EQ(back.RecentDownloads.MaxFileSize, 100);
}

TEST(JSONDecode, ConfigurationEdgeCases) {
  config::ScannerConfig c;
  // "TIMEOUT_SEC" reaches timeout_sec by case folding. Neither "TempDir" nor "temp_dir" is read
  // into TempDir. The absent recent_downloads section stays empty.
  ASSERT_TRUE(utils::FromJSON(R"({"TIMEOUT_SEC":30,"chrome":{"scan_dirs":["x"],"TempDir":"t","temp_dir":"t"}})", c)
                  .has_value());
  EXPECT_EQ(c.TimeoutSec, 30);
  EXPECT_EQ(c.Chrome.ScanDirs, std::vector<std::string>{"x"});
  EXPECT_EQ(c.Chrome.TempDir, "");
  EXPECT_TRUE(c.RecentDownloads.ScanDirs.empty());
  EXPECT_TRUE(c.RecentDownloads.ScanFileTypes.empty());

  config::ScannerConfig quoted;
  // The error comes from timeout_sec, yet local_server_port after it is still decoded to 1.
  auto status = utils::FromJSON(R"({"timeout_sec":"60","local_server_port":1})", quoted);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "json: cannot unmarshal string into struct field ScannerConfig.timeout_sec of type int64");
  EXPECT_EQ(quoted.TimeoutSec, 0);
  EXPECT_EQ(quoted.LocalServerPort, 1);

  config::ScannerConfig nested;
  status = utils::FromJSON(R"({"firefox":{"max_file_size":1.5}})", nested);
  ASSERT_FALSE(status.has_value());
  // The path names ScannerConfigBase, the innermost struct, and then the keys firefox and
  // max_file_size.
  EXPECT_EQ(status.error().message(),
            "json: cannot unmarshal number 1.5 into struct field ScannerConfigBase.firefox.max_file_size of type int64");
}

}  // namespace
