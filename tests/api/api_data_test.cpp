// The backend records: their exact keys, the sample identifier's decoding, error texts.
#include "qz_scanner/api/api_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/printer.h"

namespace {

TEST(MalwareQZID, DecodesOnlyQuotedDecimalIntegers) {
  struct Case {
    const char* json;  // the value of "qzid"
    bool ok;
    int64_t want;
    const char* error;  // expected error text when !ok; nullptr: any
  };
  // The range edges are exact: "9223372036854775807" (INT64_MAX) and "-9223372036854775808"
  // (INT64_MIN) decode. One past either end, as in "9223372036854775808", gives "value out of
  // range".
  const std::vector<Case> cases = {
      {R"("42")", true, 42, nullptr},
      {R"("-5")", true, -5, nullptr},
      {R"("+7")", true, 7, nullptr},
      {R"("0")", true, 0, nullptr},
      {R"("9223372036854775807")", true, INT64_MAX, nullptr},
      {R"("-9223372036854775808")", true, INT64_MIN, nullptr},
      {R"("\u0034\u0032")", true, 42, nullptr},  // unescaped before parsing
      {"42", false, 0, "json: cannot unmarshal number into value of type string"},
      {"null", false, 0, "json: cannot unmarshal null into value of type string"},
      {"true", false, 0, nullptr},
      {R"({"v":1})", false, 0, nullptr},
      {R"("")", false, 0, R"(MalwareQZID: parsing "": invalid syntax)"},
      {R"("abc")", false, 0, R"(MalwareQZID: parsing "abc": invalid syntax)"},
      {R"("4 2")", false, 0, nullptr},
      {R"(" 42")", false, 0, nullptr},
      {R"("42 ")", false, 0, nullptr},
      {R"("1.0")", false, 0, nullptr},
      {R"("0x10")", false, 0, nullptr},
      {R"("+")", false, 0, nullptr},
      {R"("-")", false, 0, nullptr},
      {R"("+-1")", false, 0, nullptr},
      {R"("--1")", false, 0, nullptr},
      {R"("9223372036854775808")", false, 0, R"(MalwareQZID: parsing "9223372036854775808": value out of range)"},
      {R"("-9223372036854775809")", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    // The trace names the failing case's JSON, since one loop runs every case.
    SCOPED_TRACE(c.json);
    api::ClassificationResponse r;
    // Nonzero starting values make the reset check below meaningful: a failed decode must leave
    // QZID at 0, not 99. SampleID is set but never checked.
    r.QZID = 99;
    r.SampleID = "before";
    // For example "42" becomes {"qzid":"42"}.
    auto status = utils::FromJSON(std::string(R"({"qzid":)") + c.json + "}", r);
    if (c.ok) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(r.QZID.Value(), c.want);
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(r.QZID.Value(), 0);  // reset before the value is looked at
      if (c.error) {
        EXPECT_EQ(status.error().message(), c.error);
      }
    }
  }
}

// An absent key leaves an earlier QZID untouched (3 stays 3). A malformed qzid nested in the
// Response of a QZAPIResponse (a bare 7) fails the decode of the whole answer.
TEST(MalwareQZID, AbsentKeyLeavesItAndErrorFailsTheWholeAnswer) {
  api::ClassificationResponse r;
  r.QZID = 3;
  ASSERT_TRUE(utils::FromJSON(R"({"status":true})", r).has_value());
  EXPECT_EQ(r.QZID.Value(), 3);

  api::QZAPIResponse answer;
  auto status = utils::FromJSON(R"({"error_code":0,"Response":{"status":true,"qzid":7}})", answer);
  EXPECT_FALSE(status.has_value());
}

// Encoding writes the QZID as a bare JSON number (42), though decoding accepts only a quoted
// string. String() and pp both give plain decimal text, and the default value is "0".
TEST(MalwareQZID, StringAndPrinting) {
  EXPECT_EQ(api::MalwareQZID(-5).String(), "-5");
  EXPECT_EQ(api::MalwareQZID(42).String(), "42");
  EXPECT_EQ(api::MalwareQZID().String(), "0");
  EXPECT_EQ(utils::pp(api::MalwareQZID(-5)), "-5");
  EXPECT_EQ(utils::ToJSON(api::MalwareQZID(42)).value_or(""), "42");
}

TEST(ScannerResults, EncodesSentFieldsOnlyInOrder) {
  api::ScannerResults r;
  r.ScannerType = api::CHROME_EXT;
  r.EventType = api::DISCOVERED;
  r.FilePath = "/home/u/ext";
  r.UploadableFilePath = "/tmp/ext.zip";
  r.FileName = "ext";
  r.FileSize = 10;
  r.Name = "N<&>";
  r.Id = "abc";
  r.ModifiedTimeDiffSec = 5;
  r.Hashes = {"m", "s1", "s256"};
  r.QZID = 42;
  r.InfectionStatus = api::INFECTED;
  EXPECT_EQ(utils::ToJSON(r).value_or(""),
            R"({"ResultType":"CHROME_EXT","EventType":"DISCOVERED","FileName":"ext","FileSize":10,)"
            R"("Name":"N\u003c\u0026\u003e","Id":"abc","ModifiedTimeDiffSec":5,"Info":null,)"
            R"("Hashes":{"MD5":"m","SHA1":"s1","SHA256":"s256"},"QZID":42})");

  struct Case {
    utils::AnyValue info;
    std::string want;
  };
  // An empty AnyValue encodes as null. Map keys come out sorted ("a" before "b" although "b" was
  // inserted first), and a string vector becomes an array.
  const std::vector<Case> infos = {
      {utils::AnyValue(), "null"},
      {std::map<std::string, utils::AnyValue>{{"b", int64_t{1}}, {"a", "x"}}, R"({"a":"x","b":1})"},
      {std::vector<std::string>{"p"}, R"(["p"])"},
  };
  for (const auto& c : infos) {
    r.Info = c.info;
    auto text = utils::ToJSON(r).value_or("");
    // The search includes the following "Hashes" key, so Info's place in the key order is checked
    // too.
    EXPECT_NE(text.find(R"("Info":)" + c.want + R"(,"Hashes")"), std::string::npos) << text;
  }
}

// The aggregate fields map in order to Name, Type, FilePath, InfectionStatus and QZID, and the
// enums are written by name.
TEST(DOMReport, Encoding) {
  api::DOMReport d{"n", api::FIREFOX_EXT, "/p", api::INFECTED, 9};
  EXPECT_EQ(utils::ToJSON(d).value_or(""),
            R"({"Name":"n","Type":"FIREFOX_EXT","FilePath":"/p","InfectionStatus":"INFECTED","QZID":9})");
}

// Error() is the compact JSON of the three error members, empty debug text included. For a
// QZAPIResponse the Response contents stay out of it.
TEST(QZAPIError, ErrorTextIsItsCompactJSON) {
  api::QZAPIError e{100, "bad", ""};
  EXPECT_EQ(e.Error(), R"({"error_code":100,"error_msg":"bad","X-Qz-Debug":""})");
  api::QZAPIResponse response;
  response.ErrCode = 3;
  response.ErrMsg = "m";
  response.XQZDebugHeader = "d";
  response.Response.Status = true;
  EXPECT_EQ(response.Error(), R"({"error_code":3,"error_msg":"m","X-Qz-Debug":"d"})");
}

// All six members appear in declaration order, the HTTP code as a number.
TEST(QZTesselAPIError, ErrorTextHasSixMembers) {
  api::QZTesselAPIError e{"OAuthException", 190, "expired", "dbg", 400, "400 Bad Request"};
  EXPECT_EQ(e.Error(),
            R"({"type":"OAuthException","code":190,"message":"expired","X-Qz-Debug":"dbg",)"
            R"("DebugHTTPCode":400,"DebugHTTPStatus":"400 Bad Request"})");
}

// Key matching ignores case: "response", "RESPONSE", "ERROR_CODE", "Sample_Id" and "QZID" all
// reach the same fields. The qzid is given quoted, as decoding requires.
TEST(QZAPIResponse, Decoding) {
  struct Case {
    const char* name;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"exact keys", R"({"error_code":0,"Response":{"status":true,"action":"FETCH","sample_id":"s","qzid":"7"}})"},
      {"lower-case response", R"({"error_code":0,"response":{"status":true,"action":"FETCH","sample_id":"s","qzid":"7"}})"},
      {"upper-case members", R"({"ERROR_CODE":0,"RESPONSE":{"STATUS":true,"Action":"FETCH","Sample_Id":"s","QZID":"7"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::QZAPIResponse answer;
    auto status = utils::FromJSON(c.json, answer);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(answer.ErrCode, 0);
    EXPECT_TRUE(answer.Response.Status);
    EXPECT_EQ(answer.Response.Action, api::FETCH);
    EXPECT_EQ(answer.Response.Action.String(), "FETCH");
    EXPECT_EQ(answer.Response.SampleID, "s");
    EXPECT_EQ(answer.Response.QZID.Value(), 7);
  }

  // A refusal without Response still decodes, and Response.Status keeps its default false.
  api::QZAPIResponse refusal;
  ASSERT_TRUE(utils::FromJSON(R"({"error_code":12,"error_msg":"no","X-Qz-Debug":"x"})", refusal).has_value());
  EXPECT_EQ(refusal.ErrCode, 12);
  EXPECT_EQ(refusal.Error(), R"({"error_code":12,"error_msg":"no","X-Qz-Debug":"x"})");
  EXPECT_FALSE(refusal.Response.Status);
}

// Decoding merges into the object that already exists. The body's DebugHTTPCode 401 replaces 200,
// while keys absent from the body keep the values set before. The session fields sit flat at the
// top level beside "error".
TEST(QZTesselAPIScanSessionData, DecodesErrorAndFlatSession) {
  api::QZTesselAPIScanSessionData answer;
  answer.Error.XQZDebugHeader = "from header";
  answer.Error.DebugHTTPCode = 200;
  answer.Error.DebugHTTPStatus = "200 OK";
  ASSERT_TRUE(utils::FromJSON(R"({"id":"1","scan_state":"FINISH","locale":"en","scanner_type":"X",)"
                              R"("scanner_url":"https://h/x.exe","is_compressed":true,"attack_id":"a",)"
                              R"("is_sampling_phase":true,"error":{"code":5,"DebugHTTPCode":401}})",
                              answer)
                  .has_value());
  EXPECT_EQ(answer.Id, "1");
  EXPECT_EQ(answer.ScanState, api::FINISH);
  EXPECT_EQ(answer.Locale, "en");
  EXPECT_EQ(answer.ScannerType, "X");
  EXPECT_EQ(answer.ScannerURL, "https://h/x.exe");
  EXPECT_TRUE(answer.IsCompressed);
  EXPECT_EQ(answer.AttackID, "a");
  EXPECT_TRUE(answer.IsSamplingPhase);
  EXPECT_EQ(answer.Error.Code, 5);
  EXPECT_EQ(answer.Error.DebugHTTPCode, 401);          // the body overrides
  EXPECT_EQ(answer.Error.XQZDebugHeader, "from header");  // absent: kept
  EXPECT_EQ(answer.Error.DebugHTTPStatus, "200 OK");
  // On encoding "error" comes first with all six members, empty type and message included,
  // followed by the session fields.
  EXPECT_EQ(utils::ToJSON(answer).value_or(""),
            R"({"error":{"type":"","code":5,"message":"","X-Qz-Debug":"from header","DebugHTTPCode":401,)"
            R"("DebugHTTPStatus":"200 OK"},"id":"1","scan_state":"FINISH","locale":"en","scanner_type":"X",)"
            R"("scanner_url":"https://h/x.exe","is_compressed":true,"attack_id":"a","is_sampling_phase":true})");
}

// pp prefixes each type with "api." and indents members by two spaces, joining them with ", \n". A
// nested record such as utils.FileHashes goes one level deeper, and an empty DOMReport inside
// AnyValue prints as api.DOMReport{}.
TEST(Records, PrintWithTheirPackageNames) {
  api::ClassificationResponse r;
  r.Status = true;
  r.Action = api::CLEAN;
  r.QZID = 4;
  EXPECT_EQ(utils::pp(r),
            "api.ClassificationResponse {\n  Status: true, \n  Action: \"CLEAN\", \n  SampleID: \"\", \n  QZID: 4\n  }");
  api::ScannerResults s;
  s.Info = api::DOMReport{};
  const std::string text = utils::pp(s);
  EXPECT_NE(text.find("  Info: api.DOMReport{}, \n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Hashes: utils.FileHashes {\n    MD5: \"\", \n"), std::string::npos) << text;
  EXPECT_NE(text.find("  InfectionStatus: \"\"\n  }"), std::string::npos) << text;
  api::QZAPIResponse answer;
  // rfind(..., 0) == 0 is a prefix test. It shows the QZAPIError part printed first as a member
  // named QZAPIError.
  EXPECT_EQ(utils::pp(answer).rfind("api.QZAPIResponse {\n  QZAPIError: api.QZAPIError {\n    ErrCode: 0, \n", 0), 0u)
      << utils::pp(answer);
  // A vector prints as []api.ResponseAction{...} with each enum value quoted by name.
  EXPECT_EQ(utils::pp(std::vector<api::ResponseAction>{api::NONE}), R"([]api.ResponseAction{"NONE"})");
}

}  // namespace
