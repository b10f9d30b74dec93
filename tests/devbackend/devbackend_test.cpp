// The development backend over real HTTPS on loopback: routes, credential check,
// classification, samples, scan sessions, faults, the record and its dump.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <strings.h>

#include <array>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/devbackend/devbackend_fixture.h"
#include "tests/utils/zip_builder.h"

namespace {

using devbackend_test::AccessToken;
using devbackend_test::DevBackend;
using devbackend_test::DevBackendSetup;
using json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string debugHeader;  // the "X-Qz-Debug" answer header
};

// libcurl write callback: it appends each chunk to the std::string passed as WRITEDATA. Returning
// the full byte count tells libcurl that everything was taken; a smaller return would make libcurl
// abort the transfer with a write error.
size_t collectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl calls this once per header line, including the status line and the final blank line. It
// compares names without regard to case because HTTP header names are case-insensitive. A matching
// line is stored with its leading blanks and its trailing CR/LF removed, so "X-QZ-Debug:
// dbg-1\r\n" becomes "dbg-1". If the header repeats, the last value wins.
size_t collectHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  const std::string name = "x-qz-debug:";
  if (line.size() >= name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
    std::string value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    *static_cast<std::string*>(out) = value;
  }
  return size * count;
}

// One HTTPS request, the backend's certificate verified against the build's development CA.
Answer perform(CURL* curl, const std::string& url, long timeoutSec) {
  // perform takes ownership of the handle and cleans it up before returning, so callers must not
  // touch the handle afterwards.
  Answer answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, devbackend_test::CAFile().c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSec);
  // This keeps libcurl from using signals for its timeouts. Signals do not mix with the several
  // threads that the hang and concurrency tests start.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Without this, libcurl would collapse dot segments before sending. The traversal cases in the
  // files and page tests would then never reach the server in the form they are written.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // send "/files/.." as it is
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.debugHeader);
  // Failure shows up here as a CURLcode, not as an exception. On a timeout no response code
  // arrives, so status keeps its 0.
  answer.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  return answer;
}

// Percent-encoding as the scanner's forms use it: a blank becomes "+".
std::string formEscape(const std::string& text) {
  // curl_easy_escape percent-encodes every byte except letters, digits and "-._~". A blank
  // therefore arrives as "%20", which the loop rewrites to "+", and a literal "+" stays "%2B", so
  // the two remain distinct. For example, "user token+1" becomes "user+token%2B1".
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out;
  for (const char* p = escaped; *p != '\0'; ++p) {
    // Reading p[1] and p[2] stays in bounds because every "%" in the escaped text is followed by
    // two hex digits. "p += 2" plus the loop's ++p skips all three characters.
    if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
      out += '+';
      p += 2;
    } else {
      out += *p;
    }
  }
  curl_free(escaped);
  return out;
}

// The pairs are joined with "&" in the order they are given; nothing is sorted here. ReportForm
// supplies its keys already in sorted order. For example, {{"a b","c"},{"d","e"}} gives
// "a+b=c&d=e".
std::string encodeForm(const Fields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += formEscape(key) + "=" + formEscape(value);
  }
  return out;
}

Answer Get(const std::string& url, long timeoutSec = 20) { return perform(curl_easy_init(), url, timeoutSec); }

// A urlencoded POST whose body is built by encodeForm.
Answer PostForm(const std::string& url, const Fields& fields, long timeoutSec = 20) {
  CURL* curl = curl_easy_init();
  std::string body = encodeForm(fields);
  // The size is set before COPYPOSTFIELDS, so libcurl copies exactly that many bytes. Because of
  // the copy, the local string may go out of scope once this function returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  return perform(curl, url, timeoutSec);
}

// A multipart upload: the file part "sample_file" first, then the text parts.
Answer PostSample(const std::string& url, const std::string& fileName, const std::string& bytes,
                  const Fields& fields) {
  // Each part's data is copied into the mime structure. A text part gets neither a filename nor a
  // type, and an empty value still makes a part, so the server sees an empty field rather than a
  // missing one.
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "sample_file");
  curl_mime_filename(part, fileName.c_str());
  curl_mime_type(part, "application/octet-stream");
  curl_mime_data(part, bytes.data(), bytes.size());
  for (const auto& [key, value] : fields) {
    part = curl_mime_addpart(mime);
    curl_mime_name(part, key.c_str());
    curl_mime_data(part, value.data(), value.size());
  }
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  Answer answer = perform(curl, url, 20);
  // The mime tree is freed only after perform has sent it, because the handle refers to it during
  // the transfer.
  curl_mime_free(mime);
  return answer;
}

// The seven values of a report form, keys in sorted order.
Fields ReportForm(const std::string& type, const json& data, const std::string& accessToken = AccessToken(),
                  const std::string& userToken = "") {
  // report_data carries the JSON text of data, so a null data sends the text "null". mid and
  // version are fixed values that the dump checks later.
  return {{"access_token", accessToken}, {"format", "json"},        {"mid", "0123abcd"},
          {"report_data", data.dump()},  {"report_type", type},    {"user_token", userToken},
          {"version", "1.1"}};
}

// The credential is escaped like any form value, so the "|" inside it travels percent-encoded. The
// backend records it only as "***".
std::string CredentialQuery(const std::string& accessToken = AccessToken()) {
  return "access_token=" + formEscape(accessToken);
}

// Builds one scanned item in the shape SCANNER_DATA reports carry. SHA1 is always empty and QZID
// is always 0. Only the hashes, the file name and the event vary, which is all the classification
// tests need.
json Discovered(const std::string& md5, const std::string& sha256, const std::string& fileName,
                const std::string& event = "DISCOVERED") {
  return {{"ResultType", "RECENT_DOWNLOADS"}, {"EventType", event}, {"FileName", fileName},
          {"Hashes", {{"MD5", md5}, {"SHA1", ""}, {"SHA256", sha256}}}, {"QZID", 0}};
}

// EVP_Digest sets size to the digest length, and each byte becomes two lowercase hex digits. The
// three-byte buffer holds those two digits plus snprintf's terminating NUL.
std::string Md5(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

using zip_test::Gzip;

// The generator is seeded, so the same size and seed always give the same bytes and a failure can
// be repeated. Each byte keeps only the low bits of one mt19937 output.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string ReportsURL(const DevBackend& backend) { return backend.baseURL() + "/malware.ScanReports"; }

TEST(DevBackendTest, ConfigRouteAnswersOnlyTheRightCredential) {
  DevBackend backend;
  // Arbitrary JSON that the config route must echo back unchanged, nested object included.
  json config = {{"local_server_port", 9876}, {"timeout_sec", 60}, {"chrome", {{"scan_dirs", {"a", "b"}}}}};
  ASSERT_TRUE(backend.start(DevBackendSetup().withConfig(config)));
  struct Case {
    std::string name;
    std::string query;
    long status;
  };
  // "identifier alone" sends the part before "|" with no secret; it must be refused just like a
  // wrong secret.
  std::vector<Case> cases = {
      {"right credential", CredentialQuery() + "&format=json", 200},
      {"wrong secret", CredentialQuery(std::string(build_settings::kAppID) + "|wrong") + "&format=json", 401},
      {"identifier alone", CredentialQuery(std::string(build_settings::kAppID)) + "&format=json", 401},
      {"no credential", "format=json", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = Get(backend.baseURL() + "/malware.qzscannerconfig?" + c.query);
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, c.status);
    json body = json::parse(answer.body, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(body, config);
    } else {
      EXPECT_EQ(body["error"]["type"], "OAuthException");
      EXPECT_EQ(body["error"]["code"], 190);
    }
  }
  // The reports route only takes POST, so a GET there must get 405. It is still recorded, which
  // the dump count below relies on.
  EXPECT_EQ(Get(backend.baseURL() + "/malware.ScanReports?" + CredentialQuery()).status, 405);
  EXPECT_EQ(backend.stop(), 0);

  // The dump is read after stop, so it reflects every request the server handled.
  json dump = backend.dumpJSON();
  // One entry per case plus the 405 request, kept in the order the requests were sent.
  ASSERT_EQ(dump["requests"].size(), cases.size() + 1);
  EXPECT_EQ(dump["requests"][0]["route"], "config");
  // In the recorded query the credential's value is masked as "***" while the other parameters
  // stay as sent. Only a yes/no flag records whether the credential was right.
  EXPECT_EQ(dump["requests"][0]["query"], "access_token=***&format=json");
  EXPECT_EQ(dump["requests"][0]["access_token_ok"], true);
  EXPECT_EQ(dump["requests"][1]["access_token_ok"], false);
}

TEST(DevBackendTest, ReportsAreClassifiedByTheFirstMatchingRule) {
  const std::string md5 = "0cc175b9c0f1b6a831c399e269772661";
  const std::string sha = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
  // A rule matches only when every match key it has matches; the sha256-plus-name rule shows this.
  // Rules are tried in order and the first match decides, which the two "first.exe" rules show.
  json rules = json::array({
      {{"md5", md5}, {"action", "CLEAN"}, {"qzid", 42}, {"sample_id", "s-42"}},
      {{"sha256", sha}, {"file_name", "both.exe"}, {"action", "FETCH"}, {"qzid", 7}},
      {{"file_name", "refused.exe"}, {"action", "CLEAN"}, {"qzid", 9}, {"status", false}},
      {{"file_name", "odd.exe"}, {"action", "NONE"}, {"qzid", -5}},
      {{"file_name", "first.exe"}, {"action", "FETCH"}, {"qzid", 1}},
      {{"file_name", "first.exe"}, {"action", "CLEAN"}, {"qzid", 2}},
  });
  DevBackend backend;
  ASSERT_TRUE(backend.start(DevBackendSetup().withVerdicts({{"rules", rules}})));
  struct Case {
    std::string name;
    std::string type;
    json data;
    bool status;
    std::string action;
    std::string qzid;
  };
  // The capitals case passes a lowercase-rule hash in upper case, so hash matching must ignore
  // case. The cleanup event carries a matching md5 yet gets NONE, so only DISCOVERED items are
  // classified.
  std::vector<Case> cases = {
      {"md5 rule, hash in capitals", "SCANNER_DATA", Discovered("0CC175B9C0F1B6A831C399E269772661", "", "x.exe"), true,
       "CLEAN", "42"},
      {"sha256 and name both match", "SCANNER_DATA", Discovered("", sha, "both.exe"), true, "FETCH", "7"},
      {"sha256 matches, name does not", "SCANNER_DATA", Discovered("", sha, "other.exe"), true, "NONE", "0"},
      {"rule with status false", "SCANNER_DATA", Discovered("", "", "refused.exe"), false, "CLEAN", "9"},
      {"negative qzid", "SCANNER_DATA", Discovered("", "", "odd.exe"), true, "NONE", "-5"},
      {"first of two rules wins", "SCANNER_DATA", Discovered("", "", "first.exe"), true, "FETCH", "1"},
      {"no rule matches", "SCANNER_DATA", Discovered("ffff", "", "nothing.exe"), true, "NONE", "0"},
      {"cleanup event is not classified", "SCANNER_DATA", Discovered(md5, "", "x.exe", "CLEANUP_SUCCESS"), true,
       "NONE", "0"},
      {"other report type", "SCANNER_ERROR", json{{"Error", "something failed"}}, true, "NONE", "0"},
      {"report without data", "SCANNER_INIT", nullptr, true, "NONE", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A user token holding a blank and a "+" checks that both survive the form encoding and
    // decoding unchanged.
    Answer answer = PostForm(ReportsURL(backend), ReportForm(c.type, c.data, AccessToken(), "user token+1"));
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    ASSERT_EQ(answer.status, 200);
    json body = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body["error_code"], 0);
    EXPECT_EQ(body["error_msg"], "");
    // The status comes from the rule when the rule sets it, as "refused.exe" shows; otherwise it
    // is true.
    EXPECT_EQ(body["Response"]["status"], c.status);
    EXPECT_EQ(body["Response"]["action"], c.action);
    // qzid must be a string even though the rules give it as an integer, including the negative
    // -5.
    ASSERT_TRUE(body["Response"]["qzid"].is_string()) << "qzid must travel as a JSON string";
    EXPECT_EQ(body["Response"]["qzid"], c.qzid);
  }
  EXPECT_EQ(backend.stop(), 0);

  json dump = backend.dumpJSON();
  // Every report is stored, matched or not, and seq counts from 1 in arrival order.
  ASSERT_EQ(dump["reports"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json& report = dump["reports"][i];
    EXPECT_EQ(report["seq"], static_cast<int>(i) + 1);
    EXPECT_EQ(report["encoding"], "form");
    EXPECT_EQ(report["form_keys"],
              json({"access_token", "format", "mid", "report_data", "report_type", "user_token", "version"}));
    EXPECT_EQ(report["report_type"], cases[i].type);
    // Both the raw report_data text and its parsed form are kept; for SCANNER_INIT the parsed form
    // is null.
    EXPECT_EQ(report["report_data"], cases[i].data.dump());
    EXPECT_EQ(report["data"], cases[i].data);
    EXPECT_EQ(report["user_token"], "user token+1");
    EXPECT_EQ(report["version"], "1.1");
    EXPECT_EQ(report["mid"], "0123abcd");
    EXPECT_EQ(report["format"], "json");
    EXPECT_EQ(report["access_token_ok"], true);
    EXPECT_EQ(report["answer"]["action"], cases[i].action);
    EXPECT_EQ(report["answer"]["qzid"], cases[i].qzid);
  }
  // Only the first rule carries a sample_id, and it comes back inside that report's answer.
  EXPECT_EQ(dump["reports"][0]["answer"]["sample_id"], "s-42");
  // Verdicts list the discovered items only.
  ASSERT_EQ(dump["verdicts"].size(), 7u);
  // The hash is stored as the client sent it, in capitals, not normalised.
  EXPECT_EQ(dump["verdicts"][0]["md5"], "0CC175B9C0F1B6A831C399E269772661");
  EXPECT_EQ(dump["verdicts"][0]["action"], "CLEAN");

  // The tool is run again on the same database file with --dump. The header "reports (10):" and a
  // file name seen only in that one report prove the text dump reads what the server stored.
  devbackend_test::RunResult text = devbackend_test::RunDevBackend({"--db", backend.dbPath().string(), "--dump"});
  EXPECT_EQ(text.exitStatus, 0);
  EXPECT_NE(text.out.find("reports (10):"), std::string::npos);
  EXPECT_NE(text.out.find("nothing.exe"), std::string::npos);
}

TEST(DevBackendTest, WrongCredentialIsRefusedAndNeverStored) {
  DevBackend backend;
  // The single rule has no match key, so it would classify any item. Getting no answer for the
  // wrong credential therefore proves the refusal comes before classification.
  ASSERT_TRUE(backend.start(DevBackendSetup().withVerdicts(
      {{"rules", {{{"action", "CLEAN"}, {"qzid", 3}}}}, {"sessions", {{"tok", json::object()}}}})));
  const std::string wrong = std::string(build_settings::kAppID) + "|not-the-secret";
  Answer report = PostForm(ReportsURL(backend), ReportForm("SCANNER_DATA", Discovered("aa", "", "x.exe"), wrong));
  // The reports route refuses inside a 200 answer with error_code 190, while the session route
  // below answers 401.
  EXPECT_EQ(report.status, 200);
  json body = json::parse(report.body, nullptr, false);
  EXPECT_EQ(body["error_code"], 190);
  EXPECT_EQ(body["error_msg"], "Invalid OAuth access token");

  Answer session = Get(backend.baseURL() + "/tok?" + CredentialQuery(wrong) + "&fields=scan_state");
  EXPECT_EQ(session.status, 401);
  json error = json::parse(session.body, nullptr, false)["error"];
  EXPECT_EQ(error["type"], "OAuthException");
  EXPECT_EQ(error["code"], 190);
  ASSERT_TRUE(error["message"].is_string());

  // A right credential in the same run is stored only as a flag as well.
  EXPECT_EQ(PostForm(ReportsURL(backend), ReportForm("SCANNER_INIT", nullptr)).status, 200);
  // The answer is not checked; this request only has to be recorded with a right credential.
  Get(backend.baseURL() + "/tok?" + CredentialQuery() + "&fields=scan_state");
  EXPECT_EQ(backend.stop(), 0);

  json dump = backend.dumpJSON();
  ASSERT_EQ(dump["reports"].size(), 2u);
  EXPECT_EQ(dump["reports"][0]["access_token_ok"], false);
  EXPECT_EQ(dump["reports"][0]["error_code"], 190);
  // A refused report gets no classification, so its recorded answer is null.
  EXPECT_TRUE(dump["reports"][0]["answer"].is_null());
  EXPECT_EQ(dump["reports"][1]["access_token_ok"], true);
  ASSERT_EQ(dump["session_queries"].size(), 2u);
  EXPECT_EQ(dump["session_queries"][0]["access_token_ok"], false);
  EXPECT_EQ(dump["session_queries"][1]["query"], "access_token=***&fields=scan_state");

  // The secret is the part after the first "|" of the credential.
  const std::string secret = AccessToken().substr(AccessToken().find('|') + 1);
  std::ifstream db(backend.dbPath(), std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  std::string wal;
  // The write-ahead log beside the database may hold rows not yet written into the main file, so
  // both files are searched.
  if (std::ifstream w(backend.dbPath().string() + "-wal", std::ios::binary); w) {
    wal.assign((std::istreambuf_iterator<char>(w)), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(dump.dump().find(secret), std::string::npos) << "the dump holds the secret";
  EXPECT_EQ((stored + wal).find(secret), std::string::npos) << "the database holds the secret";
  // The secret part of the wrong credential must not be stored either.
  EXPECT_EQ((stored + wal).find("not-the-secret"), std::string::npos) << "the database holds a credential";
}

TEST(DevBackendTest, LargeBodiesArriveIntact) {
  DevBackend backend;
  ASSERT_TRUE(backend.start());
  // A sample larger than the server's post buffer, and a form value with blanks, "+", "&"
  // and "=" that is larger than it too.
  const std::string content = RandomBytes(300 * 1024, 1) + std::string(100 * 1024, 'a');
  const std::string sample = Gzip(content);
  // The "é" is two bytes in UTF-8, so the comparison below also checks that non-ASCII text comes
  // back unchanged.
  json bigData = {{"Info", std::string(200 * 1024, 'x') + " a+b&c=d \u00e9"}};

  Answer upload = PostSample(ReportsURL(backend), "42.exe", sample, ReportForm("SCANNER_SAMPLE_UPLOAD", bigData));
  ASSERT_EQ(upload.code, CURLE_OK) << curl_easy_strerror(upload.code);
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(json::parse(upload.body, nullptr, false)["error_code"], 0);
  Answer form = PostForm(ReportsURL(backend), ReportForm("SCANNER_DATA", bigData));
  EXPECT_EQ(form.status, 200);
  // 2 << 20 is 2 MiB of "y", which the server rejects with 413. The rejected report is not stored,
  // so only two reports appear below.
  Answer tooBig = PostForm(ReportsURL(backend), ReportForm("SCANNER_DATA", {{"Info", std::string(2 << 20, 'y')}}));
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(backend.stop(), 0);

  json dump = backend.dumpJSON();
  ASSERT_EQ(dump["reports"].size(), 2u);
  const json& uploaded = dump["reports"][0];
  EXPECT_EQ(uploaded["encoding"], "multipart");
  // The file part was sent first, and form_keys keeps that order.
  EXPECT_EQ(uploaded["form_keys"][0], "sample_file");
  EXPECT_EQ(uploaded["data"], bigData);
  EXPECT_EQ(uploaded["user_token"], "") << "an empty part is an empty value, not a missing one";
  // sample_seq in the report and report_seq in the sample link the two records both ways.
  EXPECT_EQ(uploaded["sample_seq"], 1);
  EXPECT_EQ(dump["reports"][1]["data"], bigData);
  EXPECT_EQ(dump["reports"][1]["user_token"], "");

  ASSERT_EQ(dump["samples"].size(), 1u);
  const json& stored = dump["samples"][0];
  EXPECT_EQ(stored["report_seq"], 1);
  EXPECT_EQ(stored["file_name"], "42.exe");
  EXPECT_EQ(stored["content_type"], "application/octet-stream");
  // size and md5 describe the gzip bytes as uploaded. content_md5 describes the decompressed
  // content, so the server must have unzipped the sample.
  EXPECT_EQ(stored["size"], sample.size());
  EXPECT_EQ(stored["md5"], Md5(sample));
  EXPECT_EQ(stored["content_md5"], Md5(content));
}

TEST(DevBackendTest, ScanSessionStatesAdvanceAndTheLastRepeats) {
  // "{base}" in scanner_url is replaced with the backend's own base URL, as the expected object
  // below shows. scan_states is handed out one state per scan_state query.
  json sessions = {{"tok-1",
                    {{"locale", "de_DE"},
                     {"scanner_type", "EXTSCAN"},
                     {"scanner_url", "{base}/files/ext.exe"},
                     {"attack_id", "atk 9"},
                     {"is_sampling_phase", true},
                     {"scan_states", {"RUNNING", "RUNNING", "FINISH"}}}}};
  DevBackend backend;
  ASSERT_TRUE(backend.start(DevBackendSetup().withVerdicts({{"sessions", sessions}})));
  // The field list is sent with its commas escaped as %2C; the dump keeps the decoded list.
  const std::string dataQuery = "?" + CredentialQuery() +
                                "&arch=64bit&fields=locale%2Cscanner_type%2Cscanner_url%2Cattack_id%2Cis_sampling_phase"
                                "&format=json&os=windows";
  Answer data = Get(backend.baseURL() + "/tok-1" + dataQuery);
  ASSERT_EQ(data.status, 200);
  json object = json::parse(data.body, nullptr, false);
  // A data query answers with the id and exactly the requested fields, with no scan_state.
  EXPECT_EQ(object, json({{"id", "tok-1"},
                          {"locale", "de_DE"},
                          {"scanner_type", "EXTSCAN"},
                          {"scanner_url", backend.baseURL() + "/files/ext.exe"},
                          {"attack_id", "atk 9"},
                          {"is_sampling_phase", true}}));

  std::vector<std::string> states;
  // Five queries against three states: after FINISH, the last state repeats.
  for (int i = 0; i < 5; ++i) {
    Answer state = Get(backend.baseURL() + "/tok-1?" + CredentialQuery() + "&fields=scan_state");
    EXPECT_EQ(state.status, 200);
    states.push_back(json::parse(state.body, nullptr, false).value("scan_state", "?"));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"RUNNING", "RUNNING", "FINISH", "FINISH", "FINISH"}));

  // An unknown token gets 404 with an integer error code rather than a scan state.
  Answer unknown = Get(backend.baseURL() + "/no-such-token?" + CredentialQuery() + "&fields=scan_state");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(json::parse(unknown.body, nullptr, false)["error"]["code"].is_number_integer());
  EXPECT_EQ(backend.stop(), 0);

  json dump = backend.dumpJSON();
  // Seven: the data query, the five state queries and the unknown token.
  ASSERT_EQ(dump["session_queries"].size(), 7u);
  const json& first = dump["session_queries"][0];
  EXPECT_EQ(first["token"], "tok-1");
  EXPECT_EQ(first["keys"], json({"access_token", "arch", "fields", "format", "os"}));
  // The recorded query is the one sent, still escaped, with only the credential masked.
  EXPECT_EQ(first["query"], dataQuery.substr(dataQuery.find("&arch")).insert(0, "access_token=***"));
  EXPECT_EQ(first["fields"], "locale,scanner_type,scanner_url,attack_id,is_sampling_phase");
  EXPECT_TRUE(first["scan_state"].is_null()) << "a data query does not take a state";
  // Index 3 is the third state query, the first to get FINISH.
  EXPECT_EQ(dump["session_queries"][3]["scan_state"], "FINISH");
  EXPECT_EQ(dump["session_queries"][6]["status"], 404);
}

TEST(DevBackendTest, FilesRouteServesPlainNamesOnly) {
  const std::string executable = RandomBytes(200 * 1024, 2);
  DevBackend backend;
  ASSERT_TRUE(backend.start(DevBackendSetup().withFile("ext.exe", executable)));
  // The subdirectory is made after start, so a directory name must give 404, not a listing or a
  // download.
  std::filesystem::create_directory(backend.dir() / "files" / "sub");
  struct Case {
    std::string path;
    long status;
  };
  // Traversal forms, whether encoded slash, dots, encoded dots, NUL or backslash, give 400, while
  // a plain name that is not a file gives 404.
  std::vector<Case> cases = {
      {"/files/ext.exe", 200},          {"/files/missing.exe", 404}, {"/files/..%2Fconfig.json", 400},
      {"/files/..", 400},               {"/files/%2E%2E", 400},      {"/files/sub%2Fx", 400},
      {"/files/ext.exe%00.txt", 400},   {"/files/sub", 404},         {"/files/a%5Cb", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer answer = Get(backend.baseURL() + c.path);
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      // EXPECT_TRUE on == keeps gtest from printing 200 KiB of binary when the bytes differ.
      EXPECT_TRUE(answer.body == executable) << "the download differs from the file";
    }
  }
  EXPECT_EQ(backend.stop(), 0);
}

TEST(DevBackendTest, PageRoutesServeThePageItsSessionAndTheScanner) {
  namespace fs = std::filesystem;
  // The process id in the name keeps parallel test runs from sharing the folder.
  fs::path dir = fs::temp_directory_path() / ("qz_devbackend_page_" + std::to_string(getpid()));
  fs::create_directories(dir / "page" / "sub");
  std::ofstream(dir / "page" / "index.html") << "<!doctype html><title>checkpoint</title>";
  std::ofstream(dir / "page" / "app.js") << "console.log(1);";
  std::ofstream(dir / "secret.txt") << "outside the page folder";
  // A link inside the page folder that points outside it; the case list expects 404 for it.
  fs::create_symlink(dir / "secret.txt", dir / "page" / "link.txt");
  const std::string scanner = RandomBytes(64 * 1024, 3);
  std::ofstream(dir / "scanner.bin", std::ios::binary) << scanner;

  DevBackend backend;
  // The port in the config and the session tokens given in reverse order both show up in the
  // /checkpoint/session document.
  ASSERT_TRUE(backend.start(DevBackendSetup()
                                .withConfig({{"local_server_port", 47123}})
                                .withVerdicts({{"sessions", {{"b-token", json::object()}, {"a-token", json::object()}}}})
                                .withArgs({"--page", (dir / "page").string(), "--scanner",
                                           (dir / "scanner.bin").string()})));
  struct Case {
    std::string path;
    long status;
    std::string body;  // checked when not empty
  };
  const json session = {{"loopback_host", std::string(build_settings::kLoopbackHost)},
                        {"local_server_port", 47123},
                        {"user_token", "a-token"},  // the first session, in token order
                        {"scanner_file", "scanner.bin"}};
  std::vector<Case> cases = {
      {"/", 200, "<!doctype html><title>checkpoint</title>"},
      {"/page/app.js", 200, "console.log(1);"},
      {"/page/missing.css", 404, ""},
      {"/page/..%2Fsecret.txt", 400, ""},
      {"/page/../secret.txt", 400, ""},
      {"/page/link.txt", 404, ""},  // no symbolic link is followed
      {"/page/sub", 404, ""},
      {"/page/index.html%00.js", 400, ""},
      {"/checkpoint/session", 200, session.dump()},
      {"/checkpoint/scanner", 200, scanner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer answer = Get(backend.baseURL() + c.path);
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, c.status);
    // JSON bodies are compared after parsing, so key order and spacing do not matter.
    if (c.body.starts_with("{")) {
      EXPECT_EQ(json::parse(answer.body, nullptr, false), json::parse(c.body));
    } else if (!c.body.empty()) {
      EXPECT_TRUE(answer.body == c.body) << answer.body.substr(0, 200);
    }
  }
  EXPECT_EQ(backend.stop(), 0);

  // Without a page folder there is no page, and the scan-session route is as before.
  DevBackend plain;
  ASSERT_TRUE(plain.start());
  EXPECT_EQ(Get(plain.baseURL() + "/").status, 404);
  EXPECT_EQ(Get(plain.baseURL() + "/checkpoint/session").status, 404);
  EXPECT_EQ(Get(plain.baseURL() + "/checkpoint/scanner").status, 404);
  EXPECT_EQ(plain.stop(), 0);
  fs::remove_all(dir);
}

TEST(DevBackendTest, FaultsChangeTheAnswers) {
  struct Step {
    std::string kind;  // "config", "report", "sample"
    long status;
    int64_t errorCode;  // for 200 report answers
    std::string debugHeader;
  };
  struct Case {
    std::string name;
    json faults;
    std::vector<Step> steps;
  };
  // report_status_once hits only the first report, so later reports get 200 again. refuse_reports
  // covers sample uploads too and sends its debug value both as the header and in the body.
  std::vector<Case> cases = {
      {"config status", {{"config_status", 500}}, {{"config", 500, 0, ""}, {"report", 200, 0, ""}}},
      {"config body", {{"config_body", "not json"}}, {{"config", 200, 0, ""}}},
      {"first report fails once",
       {{"report_status_once", 503}},
       {{"report", 503, 0, ""}, {"report", 200, 0, ""}, {"report", 200, 0, ""}}},
      {"reports refused",
       {{"refuse_reports", {{"error_code", 100}, {"error_msg", "bad"}, {"debug_header", "dbg-1"}}}},
       {{"report", 200, 100, "dbg-1"}, {"sample", 200, 100, "dbg-1"}}},
      {"samples fail", {{"sample_status", 413}}, {{"sample", 413, 0, ""}, {"report", 200, 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevBackend backend;
    // Each case gets a fresh backend, so a fault from one case cannot leak into the next.
    ASSERT_TRUE(backend.start(DevBackendSetup().withConfig({{"timeout_sec", 5}}).withVerdicts({{"faults", c.faults}})));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.kind);
      Answer answer;
      if (step.kind == "config") {
        answer = Get(backend.baseURL() + "/malware.qzscannerconfig?" + CredentialQuery() + "&format=json");
      } else if (step.kind == "report") {
        answer = PostForm(ReportsURL(backend), ReportForm("SCANNER_INIT", nullptr));
      } else {
        answer = PostSample(ReportsURL(backend), "1.zip", Gzip("zip"), ReportForm("SCANNER_SAMPLE_UPLOAD", {}));
      }
      ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
      EXPECT_EQ(answer.status, step.status);
      // With no fault setting a debug value, the header is absent and debugHeader stays empty.
      EXPECT_EQ(answer.debugHeader, step.debugHeader);
      if (step.kind != "config" && step.status == 200) {
        json body = json::parse(answer.body, nullptr, false);
        EXPECT_EQ(body["error_code"], step.errorCode);
        EXPECT_EQ(body["X-Qz-Debug"], step.debugHeader);
      }
      if (c.faults.contains("config_body") && step.kind == "config") {
        EXPECT_EQ(answer.body, "not json");
      }
    }
    EXPECT_EQ(backend.stop(), 0);
    json dump = backend.dumpJSON();
    // A faulted request is still recorded, one entry per step, whatever status it was given.
    EXPECT_EQ(dump["requests"].size(), c.steps.size()) << "every faulted request is recorded";
  }
}

TEST(DevBackendTest, HangHoldsRequestsAndStillStopsCleanly) {
  DevBackend backend;
  ASSERT_TRUE(backend.start(DevBackendSetup().withVerdicts({{"faults", {{"hang", true}}}})));
  // The one-second timeout expires while the server holds the request.
  Answer config = Get(backend.baseURL() + "/malware.qzscannerconfig?" + CredentialQuery(), 1);
  EXPECT_EQ(config.code, CURLE_OPERATION_TIMEDOUT);
  // One more request left waiting while the server stops.
  std::thread pending([&] {
    Answer report = PostForm(ReportsURL(backend), ReportForm("SCANNER_INIT", nullptr), 30);
    EXPECT_NE(report.code, CURLE_OK);
  });
  // The pause is meant to let the second request reach the server before the stop begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(backend.stop(), 0);
  pending.join();
  json dump = backend.dumpJSON();
  // At least one entry, since whether the second request was recorded depends on timing.
  ASSERT_GE(dump["requests"].size(), 1u);
  // A held request never got an answer, and the record shows that as status 0.
  EXPECT_EQ(dump["requests"][0]["status"], 0) << "a held request is recorded as never answered";
}

TEST(DevBackendTest, ConcurrentReportsAreAllRecorded) {
  DevBackend backend;
  ASSERT_TRUE(backend.start());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so that each thread keeps its own number while the loop moves on.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        json data = {{"thread", t}, {"i", i}};
        EXPECT_EQ(PostForm(ReportsURL(backend), ReportForm("SCANNER_ERROR", data)).status, 200);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(backend.stop(), 0);
  json dump = backend.dumpJSON();
  // 4 threads times 8 reports gives 32 rows.
  ASSERT_EQ(dump["reports"].size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::pair<int, int>> seen;
  for (const json& report : dump["reports"]) seen.insert({report["data"]["thread"].get<int>(), report["data"]["i"].get<int>()});
  // Each (thread, i) pair is unique, so 32 distinct pairs mean no report was lost or stored twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

// A second backend on a port in use would otherwise take part of the first one's traffic.
TEST(DevBackendTest, PortInUseIsRefusedWithItsCause) {
  devbackend_test::DevBackend first;
  ASSERT_TRUE(first.start());
  // The second instance is run directly with the first one's port.
  devbackend_test::RunResult second = devbackend_test::RunDevBackend({"--port", std::to_string(first.port())});
  EXPECT_EQ(second.exitStatus, 1);
  // Failing before listening, it prints no listening line, and its exit status 1 differs from the
  // 2 used for bad options.
  EXPECT_EQ(second.out, "") << "no listening line";
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": the port is in use"),
            std::string::npos)
      << second.err;
  // The failed second start must leave the first backend running.
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.stop(), 0);

  // Once the first has stopped, the port can be bound again at once.
  devbackend_test::DevBackend again;
  // Starting again on the same port right after stop checks that the stop released the port.
  EXPECT_TRUE(again.start(devbackend_test::DevBackendSetup().withArgs({"--port", std::to_string(first.port())})));
}

TEST(DevBackendTest, BadFilesAndOptionsExitWithStatusTwo) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qz_devbackend_bad_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Writes a file in the temporary folder and returns its path for use as an option value.
  auto file = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name) << content;
    return (dir / name).string();
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantError;  // a part of the message on standard error
  };
  // Each message names the place of the fault, as in "rules[0].qzid", so a single case can check
  // the path as well as the reason.
  std::vector<Case> cases = {
      {"verdicts not JSON", {"--verdicts", file("v1.json", "{\"rules\": [")}, "not a JSON document"},
      {"rules not a list", {"--verdicts", file("v2.json", "{\"rules\": {}}")}, "rules: must be a list"},
      {"rule key of wrong type", {"--verdicts", file("v3.json", "{\"rules\": [{\"qzid\": \"7\"}]}")},
       "rules[0].qzid: must be an integer"},
      {"unknown rule key", {"--verdicts", file("v6.json", "{\"rules\": [{\"acton\": \"CLEAN\"}]}")},
       "rules[0]: unknown key \"acton\""},
      {"unknown action", {"--verdicts", file("v7.json", "{\"rules\": [{\"action\": \"DELETE\"}]}")},
       "rules[0].action: unknown action \"DELETE\""},
      {"action in lower case", {"--verdicts", file("v8.json", "[{\"action\": \"clean\"}]")},
       "rules[0].action: unknown action \"clean\""},
      {"unknown fault", {"--verdicts", file("v4.json", "{\"faults\": {\"hang_up\": true}}")},
       "faults: unknown key \"hang_up\""},
      {"status out of range", {"--verdicts", file("v5.json", "{\"faults\": {\"config_status\": 42}}")},
       "faults.config_status: must be an HTTP status"},
      {"config not an object", {"--config", file("c1.json", "[1, 2]")}, "must be a JSON object"},
      {"config missing", {"--config", (dir / "absent.json").string()}, "absent.json"},
      {"files not a directory", {"--files", file("plain", "x")}, "not a directory"},
      {"page folder without index.html", {"--page", dir.string()}, "no index.html in this directory"},
      {"scanner missing", {"--scanner", (dir / "absent.exe").string()}, "absent.exe: not a file"},
      {"certificate not PEM", {"--cert", file("cert.pem", "nothing")}, "not a PEM certificate"},
      {"unknown option", {"--colour"}, "unknown option: --colour"},
      {"port out of range", {"--port", "70000"}, "not a port number"},
      {"dump of a missing database", {"--db", (dir / "absent.db").string(), "--dump"}, "absent.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every run gets "--port 0" first; the case's own options follow, so "--port 70000" comes
    // later.
    std::vector<std::string> args{"--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    devbackend_test::RunResult run = devbackend_test::RunDevBackend(args);
    // Exit status 2 marks bad files or options, unlike the 1 for a port already in use.
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "") << "nothing on standard output, not even the listening line";
    EXPECT_NE(run.err.find(c.wantError), std::string::npos) << run.err;
  }
  // --help is not an error: it exits with 0 and prints the usage, which names --verdicts, on
  // standard output.
  devbackend_test::RunResult help = devbackend_test::RunDevBackend({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("--verdicts"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
