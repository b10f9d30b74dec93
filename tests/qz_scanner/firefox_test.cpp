/*
 * Tests the browser-extension scanner: the install-manifest (RDF/XML) parser, the manifest.json
 * parser and its message localisation, the profile add-on list parser, the directory walk that
 * turns packed archives and unpacked folders into results, and the cleanup that removes infected
 * add-ons. Helpers build manifest texts, well-formed archives through libzip, and hand-laid
 * archives whose headers can claim anything. A fixture points the home directory at a scratch
 * folder and empties the process-wide report channel first. A subclass keeps handed-over results
 * in memory, so each test reads the walk's output from its found list and the backend-bound error
 * reports from DrainReports.
 */
#include "qz_scanner/firefox.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qz_scanner/api/api.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/utils_debug.h"
#include "tests/utils/log_capture.h"
#include "tests/utils/test_dir.h"

namespace fs = std::filesystem;
using qz_scanner::FirefoxExtScanner;
using qz_scanner::FirefoxRDF;
using qz_scanner::ScannerStats;
using qz_scanner::SharedResult;
using utils_test::ReadFile;
using utils_test::ScratchDir;
using utils_test::WriteFile;

namespace {

// ---------------------------------------------------------------------------------------
// Manifests

std::string Manifest(const std::string& id, const std::string& name) {
  // The text is joined from raw-string pieces around the id and name. The nested targetApplication
  // Description carries its own id and name, which the parser must not take: ExpectedRDF holds
  // only the outer values, so any leak from the nested block breaks the equality checks.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<RDF xmlns="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:em="http://example.org/2004/em-rdf#">
  <Description about="urn:example:install-manifest">
    <em:id>)" +
         id + R"(</em:id>
    <em:name>)" +
         name + R"(</em:name>
    <em:version>2.4.1</em:version>
    <em:description>Helps with pages</em:description>
    <em:creator>Example Labs</em:creator>
    <em:developer>Ann Dev</em:developer>
    <em:developer>Bob Dev</em:developer>
    <em:homepageURL>https://example.org/helper</em:homepageURL>
    <em:updateURL>https://example.org/helper/update.rdf</em:updateURL>
    <em:targetApplication>
      <Description>
        <em:id>{00000000-1111-2222-3333-444444444444}</em:id>
        <em:name>Not the extension</em:name>
        <em:minVersion>3.0</em:minVersion>
      </Description>
    </em:targetApplication>
  </Description>
</RDF>
)";
}

// Mirrors Manifest field by field. The nested description's fields and minVersion have no place
// here and Contributors stays empty, so comparing a parsed record with this one also proves the
// nested block was skipped.
FirefoxRDF ExpectedRDF(const std::string& id, const std::string& name) {
  FirefoxRDF rdf;
  // Matches the about attribute of the top-level Description, not an element, so attributes feed
  // this one field.
  rdf.About = "urn:example:install-manifest";
  rdf.Id = id;
  rdf.Name = name;
  rdf.Version = "2.4.1";
  rdf.Description = "Helps with pages";
  rdf.Creator = "Example Labs";
  // The repeated developer element collects into a list in document order, two entries here.
  rdf.Developers = {"Ann Dev", "Bob Dev"};
  rdf.HomepageURL = "https://example.org/helper";
  rdf.UpdateURL = "https://example.org/helper/update.rdf";
  return rdf;
}

// Each entity level refers to the one below ten times, so fully expanding the name would give 10^9
// copies of a three-letter word, about 3×10^9 bytes. The tests expect the parser to refuse the
// first entity declaration, named "lol", and so never start expanding.
const std::string kBillionLaughs = R"(<?xml version="1.0"?>
<!DOCTYPE RDF [
  <!ENTITY lol "lol">
  <!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
  <!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
  <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
  <!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
  <!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
  <!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
  <!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
  <!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
  <!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">
]>
<RDF><Description><id>laughs@example.org</id><name>&lol9;</name></Description></RDF>
)";

// Declares an entity read from a local file through a SYSTEM identifier. The tests expect the
// declaration itself to be refused, so nothing from that file can reach the record or the log.
const std::string kExternalEntity = R"(<?xml version="1.0"?>
<!DOCTYPE RDF [ <!ENTITY ext SYSTEM "file:///etc/passwd"> ]>
<RDF><Description><id>ext@example.org</id><name>&ext;</name></Description></RDF>
)";

// ---------------------------------------------------------------------------------------
// Archives

// A well-formed archive written by libzip, members deflated, in the given order.
void WriteXpi(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  // Callers pass paths deep inside profile trees that don't exist yet, so every parent is made
  // first.
  fs::create_directories(path.parent_path());
  int code = 0;
  // ZIP_TRUNCATE lets a path be written again; the walk-failure loop rewrites second/ok.xpi on
  // every case and must get a fresh archive each time, not extra members.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // An ASSERT inside a void helper returns only from the helper; the calling test carries on and
  // fails later on the missing file.
  ASSERT_NE(za, nullptr) << "zip_open " << path << ": " << code;
  for (const auto& [name, content] : members) {
    // With freep set to 0 libzip neither copies nor frees the buffer and reads it only at
    // zip_close, so the member strings must live until then; they belong to the caller's vector,
    // which outlives this call.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    ASSERT_NE(src, nullptr);
    // Names are flagged as UTF-8, so the member names the scanner sees are exactly the strings
    // given here.
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
  }
  // The archive is written only here; the added members are compressed with libzip's default
  // method, deflate.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// Lists member names in central-directory order; it is used to check which files a repacked folder
// ended up holding.
std::vector<std::string> ZipNames(const std::string& path) {
  std::vector<std::string> names;
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    // A function that returns a value can't use ASSERT; the empty list returned then also fails
    // the caller's comparison.
    ADD_FAILURE() << "cannot open " << path << ": " << code;
    return names;
  }
  // zip_get_name returns names owned by the archive, so each is copied into a std::string before
  // zip_discard frees them.
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.push_back(zip_get_name(za, i, 0));
  // zip_discard closes without writing anything, which suits a read-only inspection.
  zip_discard(za);
  return names;
}

// Raw deflate of `total` zero bytes, produced piecewise so the test itself stays small.
std::string DeflatedZeros(size_t total) {
  // Zero-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
  // allocator.
  z_stream zs{};
  // A negative window size gives raw deflate with no zlib header or trailer, which is the form a
  // zip member of method 8 holds.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // One 1 MiB block of zeros is fed again and again, and output is drained 64 KiB at a time, so
  // even a 512 MiB stream is built without holding its input; 64 MiB takes 64 rounds of the outer
  // loop.
  std::vector<unsigned char> zeros(1 << 20, 0), out(1 << 16);
  std::string deflated;
  size_t left = total;
  int rc = Z_OK;
  do {
    // Each round consumes at most one block; for a total of 2.5 MiB the rounds take 1 MiB, 1 MiB
    // and then 0.5 MiB.
    size_t n = std::min(left, zeros.size());
    left -= n;
    zs.next_in = zeros.data();
    zs.avail_in = static_cast<uInt>(n);
    // Z_FINISH is asked for only with the last block, so the stream ends exactly once. A total of
    // zero makes the first round both empty and final.
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // Output is drained until deflate leaves room in the buffer, which means it has taken all
    // input for this round, or has finished the stream on the last one.
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, flush);
      deflated.append(reinterpret_cast<char*>(out.data()), out.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (left > 0);
  // rc holds the result of the very last deflate call, which must have closed the stream.
  EXPECT_EQ(rc, Z_STREAM_END);
  deflateEnd(&zs);
  return deflated;
}

// One-shot raw deflate for short manifests; the output is sized by deflateBound, so a single
// Z_FINISH call always completes.
std::string RawDeflate(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is called after deflateInit2, so the bound accounts for the window and memory
  // settings chosen there.
  std::string out(deflateBound(&zs, data.size()), '\0');
  // zlib's input pointer is not const-qualified, hence the cast; deflate reads the input and never
  // writes it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out trims the buffer from the upper bound down to the bytes actually produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A CRC-32 started from 0, the value that zip headers store for a member's uncompressed data.
uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// One member of a hand-laid archive: what its headers claim, and the bytes that follow.
struct RawMember {
  std::string name;
  // Any other number, such as the 12 used below, goes into the header as it is, to test how the
  // reader handles a method it lacks.
  uint16_t method;  // 0 stored, 8 deflated
  // Written into both headers as given, so it may disagree with the data on purpose.
  uint32_t crc;
  // Stored as the uncompressed size; the compressed size is always the true length of data, so a
  // reader can still find the end of the member.
  uint32_t declaredSize;
  std::string data;  // as stored (compressed for method 8)
};

// Writes v little-endian, low byte first, in `bytes` bytes: Put(s, 0x1234, 2) appends 0x34 and
// then 0x12.
void Put(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// An archive whose headers say whatever the member says, consistent between the local and
// the central headers, as a hostile packer would lay it out.
std::string RawZip(const std::vector<RawMember>& members) {
  // out gathers each local header followed by its data; central gathers the matching
  // central-directory entries, which are appended only after all member data.
  std::string out, central;
  for (const RawMember& m : members) {
    // The local header's offset is taken before that header is written, because the central entry
    // must point back to it.
    uint32_t offset = static_cast<uint32_t>(out.size());
    // One pass writes the fields both headers share into each buffer, so the local and central
    // headers can never disagree; only the central-only fields are added inside the branch.
    for (std::string* h : {&out, &central}) {
      bool isCentral = h == &central;
      // Zip's standard signatures, central-directory entry and local file header, chosen by which
      // buffer is being written.
      Put(*h, isCentral ? 0x02014b50 : 0x04034b50, 4);
      if (isCentral) Put(*h, 20, 2);  // version made by
      Put(*h, 20, 2);                 // version needed
      Put(*h, 0, 2);                  // flags
      Put(*h, m.method, 2);
      Put(*h, 0, 4);  // time and date
      Put(*h, m.crc, 4);
      // The true compressed length is always written, while the uncompressed size next to it comes
      // from declaredSize and may differ from what the data really holds.
      Put(*h, static_cast<uint32_t>(m.data.size()), 4);
      Put(*h, m.declaredSize, 4);
      Put(*h, static_cast<uint32_t>(m.name.size()), 2);
      Put(*h, 0, 2);  // extra length
      // Only central entries carry a comment length, disk number, attributes and the offset of
      // their local header.
      if (isCentral) {
        Put(*h, 0, 2);  // comment length
        Put(*h, 0, 2);  // disk
        Put(*h, 0, 2);  // internal attributes
        Put(*h, 0, 4);  // external attributes
        Put(*h, offset, 4);
      }
      *h += m.name;
    }
    // With the flags at 0 no data descriptor follows, so the member's bytes come straight after
    // its local header and name.
    out += m.data;
  }
  // The end-of-central-directory record needs the offset where the central directory starts, which
  // is the end of all member data.
  uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  // The end record: its signature, then two zero disk numbers written as one 4-byte zero, then the
  // entry count for this disk and in total, the directory's size and offset, and an empty comment.
  Put(out, 0x06054b50, 4);
  Put(out, 0, 4);
  Put(out, static_cast<uint32_t>(members.size()), 2);
  Put(out, static_cast<uint32_t>(members.size()), 2);
  Put(out, static_cast<uint32_t>(central.size()), 4);
  Put(out, cdOffset, 4);
  Put(out, 0, 2);
  return out;
}

// A member that claims 100 bytes of manifest and inflates to `inflated` zero bytes.
std::string BombXpi(size_t inflated) { return RawZip({{"install.rdf", 8, 0x12345678, 100, DeflatedZeros(inflated)}}); }

// ---------------------------------------------------------------------------------------
// Scanner fixtures

// Catches what the walk hands over instead of posting it to the backend.
class CapturingScanner : public FirefoxExtScanner {
 public:
  using FirefoxExtScanner::FirefoxExtScanner;
  // Results in the order the walk hands them over; tests index into it and so depend on that
  // order.
  std::vector<SharedResult> found;

 protected:
  // Keeps each result in memory instead of handing it on; error reports still go to the shared
  // report channel, which the tests drain separately.
  void handOverResult(const SharedResult& result) override { found.push_back(result); }
};

using utils_test::LogCapture;

// RecvFor with a zero timeout returns a value only while a report is already queued, so this
// empties the process-wide channel without ever blocking.
std::vector<api::ScannerReport> DrainReports() {
  std::vector<api::ScannerReport> out;
  api::ScannerReport report;
  // The same report object is reused and copied into the vector on each receive.
  while (api::ReportChan().RecvFor(report, std::chrono::nanoseconds(0)) == utils::RecvStatus::kValue)
    out.push_back(report);
  return out;
}

// Sets the modification time to now minus age; the tests then expect ModifiedTimeDiffSec to fall
// between age and age plus 100 seconds.
void SetAge(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

class FirefoxScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home directory points into the scratch folder, and relative scan directories such as
    // "profiles" resolve under it, which is why Home() paths match the FilePath of the results.
    run::SettingsAtStart().HomeDir = scratch_.path().string();
    // The scanner's temporary directory lives here; repacked folders are written into it.
    fs::create_directories(scratch_ / "run");
    // Drops reports left on the shared channel by earlier tests, so each test's count of reports
    // starts at zero.
    DrainReports();
  }

  // Defaults to a 10 MiB limit (10 << 20 = 10485760 bytes) and admits archives and install
  // manifests; tests that expect manifest.json or other files widen the patterns.
  config::ScannerConfigBase Config(std::vector<std::string> dirs, int64_t maxFileSize = 10 << 20,
                                   std::vector<std::string> types = {"*.xpi", "*.rdf"}) {
    config::ScannerConfigBase cfg;
    cfg.ScanDirs = std::move(dirs);
    cfg.ScanFileTypes = std::move(types);
    cfg.MaxFileSize = maxFileSize;
    return cfg;
  }

  // The temporary directory is set before init, and init is expected to succeed with it.
  std::unique_ptr<CapturingScanner> Scanner(config::ScannerConfigBase cfg) {
    auto scanner = std::make_unique<CapturingScanner>(std::move(cfg));
    scanner->setTempDirectory((scratch_ / "run").string());
    EXPECT_TRUE(scanner->init().has_value());
    return scanner;
  }

  // Paths are scratch-relative, so every test writes into its own fresh tree.
  fs::path Home(std::string_view rel) const { return scratch_ / rel; }

  ScratchDir scratch_;
};

// ---------------------------------------------------------------------------------------
// The manifest parser

TEST(InstallManifestParser, ReadsTheDirectFieldsOfTheTopLevelDescription) {
  // getFirefoxRDFFromXML returns only the merged record; a failed parse carries the error text
  // shown on failure.
  auto rdf = qz_scanner::getFirefoxRDFFromXML(Manifest("helper@example.org", "Page Helper"));
  ASSERT_TRUE(rdf.has_value()) << rdf.error().message();
  EXPECT_EQ(*rdf, ExpectedRDF("helper@example.org", "Page Helper"));

  // The root's name keeps its namespace; the sent record has every field, empty lists null.
  auto file = qz_scanner::parseInstallManifest(Manifest("a@b", "n"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->XMLName.Local, "RDF");
  EXPECT_EQ(file->XMLName.Space, "http://www.w3.org/1999/02/22-rdf-syntax-ns#");
  // A record with three fields set still serialises every key: unset strings appear as "" and
  // empty lists as null, so the backend always receives the same shape.
  FirefoxRDF few;
  few.About = "u";
  few.Id = "i";
  few.Name = "n";
  EXPECT_EQ(utils::ToJSON(few).value_or("?"),
            R"({"About":"u","Id":"i","Name":"n","Version":"","Description":"","Creator":"","Developers":null,)"
            R"("Contributors":null,"HomepageURL":"","UpdateURL":""})");
}

// One parse input and the four fields expected from it; an empty expected string means the parser
// must leave the field empty.
struct ParseCase {
  const char* name;
  std::string xml;
  std::string id, displayName, about;
  std::vector<std::string> developers;
};

TEST(InstallManifestParser, MatchesLocalNamesAndMergesDescriptions) {
  // The field namespace here is not a fixed browser URI, so the parser must match by local name
  // whatever namespace a field is in.
  const std::string rdfNS = R"(xmlns:RDF="http://www.w3.org/1999/02/22-rdf-syntax-ns#")";
  const std::string emNS = R"(xmlns:em="http://example.org/2004/em-rdf#")";
  // Several top-level descriptions merge into one record: a later value replaces an earlier one
  // (name Two, about urn:2), a field absent later keeps its earlier value (id one@e) and
  // developers accumulate. Fields given only as attributes are not read. A description under any
  // other element is skipped. A field's text joins its own text runs, CDATA and decoded references
  // while leaving out child elements' text: "Pa", "ge ", "<Helper>" and " & co!" give "Page
  // <Helper> & co!". Names are matched with letter case.
  const std::vector<ParseCase> cases = {
      {"prefixed root, fields in another namespace",
       "<RDF:RDF " + rdfNS + " " + emNS +
           R"(><RDF:Description RDF:about="urn:x"><em:id>x@example.org</em:id><em:name>X</em:name>)"
           "</RDF:Description></RDF:RDF>",
       "x@example.org",
       "X",
       "urn:x",
       {}},
      {"values carried as attributes only",
       "<RDF:RDF " + rdfNS + " " + emNS +
           R"(><RDF:Description RDF:about="urn:attrs" em:id="attr@example.org" em:name="Attr"/></RDF:RDF>)",
       "",
       "",
       "urn:attrs",
       {}},
      {"two developers in document order",
       "<RDF><Description><developer>First</developer><id>d@e</id><developer>Second</developer></Description></RDF>",
       "d@e",
       "",
       "",
       {"First", "Second"}},
      {"several top-level descriptions fill one record",
       R"(<RDF><Description about="urn:1"><id>one@e</id><name>One</name><developer>A</developer></Description>)"
       R"(<Other><Description><id>nested@e</id></Description></Other>)"
       R"(<Description about="urn:2"><name>Two</name><developer>B</developer></Description></RDF>)",
       "one@e",
       "Two",
       "urn:2",
       {"A", "B"}},
      {"a description nested deeper is not read",
       "<RDF><Description><targetApplication><Description><id>app@e</id></Description></targetApplication>"
       "</Description></RDF>",
       "",
       "",
       "",
       {}},
      {"a field's own text, nested elements left out",
       "<RDF><Description><name>Pa<b>not this</b>ge <![CDATA[<Helper>]]> &amp; co&#x21;</name></Description></RDF>",
       "",
       "Page <Helper> & co!",
       "",
       {}},
      {"names compared with letter case",
       "<RDF><Description><ID>upper@e</ID><Name>Upper</Name><id>lower@e</id></Description></RDF>",
       "lower@e",
       "",
       "",
       {}},
      {"lower-case utf-8 declaration",
       R"(<?xml version="1.0" encoding="utf-8"?><RDF><Description><id>u@e</id></Description></RDF>)",
       "u@e",
       "",
       "",
       {}},
      {"a document type without declarations",
       "<!DOCTYPE RDF><RDF><Description><id>dt@e</id></Description></RDF>",
       "dt@e",
       "",
       "",
       {}},
  };
  // ASSERT stops the test at the first case that fails to parse, since the field checks after it
  // would be meaningless.
  for (const ParseCase& c : cases) {
    auto rdf = qz_scanner::getFirefoxRDFFromXML(c.xml);
    ASSERT_TRUE(rdf.has_value()) << c.name << ": " << rdf.error().message();
    EXPECT_EQ(rdf->Id, c.id) << c.name;
    EXPECT_EQ(rdf->Name, c.displayName) << c.name;
    EXPECT_EQ(rdf->About, c.about) << c.name;
    EXPECT_EQ(rdf->Developers, c.developers) << c.name;
  }
}

TEST(InstallManifestParser, RefusesMalformedForeignAndHostileDocuments) {
  // Each test run gets its own scratch folder, which holds the external DTD below.
  ScratchDir scratch;
  // An external DTD that would define the entity: the document only parses if it is loaded.
  WriteFile(scratch / "ext.dtd", R"(<!ENTITY ext "LOADED-FROM-DISK">)");
  const std::string externalSubset = "<!DOCTYPE RDF SYSTEM \"file://" + (scratch / "ext.dtd").string() +
                                     "\"><RDF><Description><name>&ext;</name></Description></RDF>";
  struct Case {
    const char* name;
    std::string xml;
    std::string error;  // part of the error text
  };
  // The UTF-16 input needs an explicit length of 14 because it holds NUL bytes: a 2-byte byte
  // order mark plus 6 characters at 2 bytes each. Entity declarations are refused by name, general
  // or parameter, internal or external. Errors name the line and the fault, and a second root
  // element counts as junk.
  const std::vector<Case> cases = {
      {"root is not RDF", "<Manifest><Description><id>x</id></Description></Manifest>",
       "expected element type <RDF> but have <Manifest>"},
      {"not well-formed", "<RDF><Description><id>x</Description></RDF>", "XML syntax error on line 1: mismatched tag"},
      {"empty", "", "XML syntax error on line 1: no element found"},
      {"unbound prefix", "<em:RDF><Description/></em:RDF>", "unbound prefix"},
      {"junk after the root", "<RDF/><RDF/>", "junk after document element"},
      {"declared Latin-1", R"(<?xml version="1.0" encoding="ISO-8859-1"?><RDF/>)",
       "unsupported encoding \"ISO-8859-1\""},
      {"UTF-16 by byte order mark", std::string("\xFF\xFE<\0R\0D\0F\0/\0>\0", 14), "UTF-16 byte order mark"},
      {"billion laughs", kBillionLaughs, "entity declaration \"lol\" refused"},
      {"external general entity", kExternalEntity, "entity declaration \"ext\" refused"},
      {"external parameter entity", "<!DOCTYPE RDF [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><RDF/>",
       "entity declaration \"p\" refused"},
      {"entity of an external DTD", externalSubset, "reference to undeclared entity \"ext\""},
  };
  // Each error is matched by a substring, so extra context in front of or after it doesn't matter.
  for (const Case& c : cases) {
    auto rdf = qz_scanner::getFirefoxRDFFromXML(c.xml);
    // The streamed message is built only when the assertion fails, that is when rdf holds a value,
    // so reading rdf->Name there is valid.
    ASSERT_FALSE(rdf.has_value()) << c.name << " parsed, Name: " << rdf->Name;
    EXPECT_NE(rdf.error().message().find(c.error), std::string::npos) << c.name << ": " << rdf.error().message();
  }
}

// ---------------------------------------------------------------------------------------
// WebExtension manifests and profile lists

TEST(WebExtManifestParser, ReadsTheFieldsInTheInstallManifestsShape) {
  // One manifest.json text and the seven values the parsed record and default locale must hold.
  struct Case {
    const char* name;
    std::string json;
    std::string id, displayName, version, creator, homepage, update, defaultLocale;
  };
  // For each field, browser_specific_settings is read before applications, and a field missing
  // from the first is taken from the second (id from applications, update URL from
  // browser_specific_settings). Values of the wrong JSON type count as absent. A leading UTF-8
  // byte order mark and whole-line // comments are dropped, while "//" inside a string stays. Keys
  // are matched with letter case.
  const std::vector<Case> cases = {
      {"browser_specific_settings before applications",
       R"({"name":"N","version":"1.2","author":"A","homepage_url":"https://h.example/",)"
       R"("default_locale":"de","browser_specific_settings":{"gecko":{"id":"bss@example.org",)"
       R"("update_url":"https://u.example/bss"}},"applications":{"gecko":{"id":"app@example.org",)"
       R"("update_url":"https://u.example/app"}}})",
       "bss@example.org", "N", "1.2", "A", "https://h.example/", "https://u.example/bss", "de"},
      {"applications alone", R"({"applications":{"gecko":{"id":"app@example.org"}}})", "app@example.org", "", "", "",
       "", "", ""},
      {"each field from the first place that has it",
       R"({"browser_specific_settings":{"gecko":{"update_url":"https://u.example/bss"}},)"
       R"("applications":{"gecko":{"id":"app@example.org","update_url":"https://u.example/app"}}})",
       "app@example.org", "", "", "", "", "https://u.example/bss", ""},
      {"no gecko settings", R"({"name":"Chrome-style","manifest_version":3})", "", "Chrome-style", "", "", "", "", ""},
      {"values of other types are absent",
       R"({"name":7,"version":["1"],"author":{"name":"x"},"browser_specific_settings":{"gecko":{"id":null}},)"
       R"("applications":"gecko"})",
       "", "", "", "", "", "", ""},
      {"whole-line comments and a byte order mark",
       "\xEF\xBB\xBF// a comment\n{\n  // \"name\": \"commented out\",\n  \"name\": \"Kept // not a comment\"\n}", "",
       "Kept // not a comment", "", "", "", "", ""},
      {"keys with letter case", R"({"Name":"upper","name":"lower"})", "", "lower", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto parsed = qz_scanner::parseWebExtManifest(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(parsed->Record.Id, c.id) << c.name;
    EXPECT_EQ(parsed->Record.Name, c.displayName) << c.name;
    EXPECT_EQ(parsed->Record.Version, c.version) << c.name;
    EXPECT_EQ(parsed->Record.Creator, c.creator) << c.name;
    EXPECT_EQ(parsed->Record.HomepageURL, c.homepage) << c.name;
    EXPECT_EQ(parsed->Record.UpdateURL, c.update) << c.name;
    EXPECT_EQ(parsed->DefaultLocale, c.defaultLocale) << c.name;
    // A manifest.json has no RDF about attribute, so About stays empty in every case.
    EXPECT_TRUE(parsed->Record.About.empty()) << c.name;
  }
  // Refused: empty text, a truncated object, a top-level array or string, two values in a row, and
  // a comment after the value on the same line, since only whole-line comments are dropped.
  for (const char* bad : {"", "{", "[]", "\"text\"", "{} {}", "{\"a\":1} // trailing comment"}) {
    EXPECT_FALSE(qz_scanner::parseWebExtManifest(bad).has_value()) << bad;
  }
}

TEST(WebExtManifestParser, TheSentRecordIsLocalisedAndHasAnId) {
  // Placeholders stand for whole values, part of a value, a missing message, and a version that
  // looks localisable.
  auto manifest = qz_scanner::parseWebExtManifest(
      R"j({"name":"__MSG_extensionName__","description":"__MSG_desc__ (v2)","author":"__MSG_missing__",)j"
      R"("homepage_url":"https://example.org/__MSG_lang__/","version":"__MSG_extensionName__",)"
      R"("default_locale":"en"})");
  ASSERT_TRUE(manifest.has_value());
  // The message keys differ in letter case from the placeholders (ExtensionName for extensionName,
  // DESC for desc), so the lookup ignores case; a placeholder inside a longer value is replaced in
  // place, "__MSG_desc__ (v2)" giving "Sorts tabs (v2)".
  const std::string messages =
      R"({"ExtensionName":{"message":"Tab Sorter"},"DESC":{"message":"Sorts tabs"},"lang":{"message":"en"}})";
  // The second argument is the id to use when the manifest has none, here the name the archive or
  // folder carries.
  FirefoxRDF record = qz_scanner::webExtRecord(*manifest, "tab-sorter@example.org", messages);
  EXPECT_EQ(record.Id, "tab-sorter@example.org");
  EXPECT_EQ(record.Name, "Tab Sorter");
  EXPECT_EQ(record.Description, "Sorts tabs (v2)");
  EXPECT_EQ(record.Creator, "__MSG_missing__") << "an unresolvable value is kept as written";
  EXPECT_EQ(record.HomepageURL, "https://example.org/en/");
  // Localising applies to text fields only, never the version.
  EXPECT_EQ(record.Version, "__MSG_extensionName__") << "the version is never localised";
  // The same keys as an install manifest's record, the lists null.
  EXPECT_EQ(utils::ToJSON(record).value_or("?"),
            R"({"About":"","Id":"tab-sorter@example.org","Name":"Tab Sorter","Version":"__MSG_extensionName__",)"
            R"j("Description":"Sorts tabs (v2)","Creator":"__MSG_missing__","Developers":null,"Contributors":null,)j"
            R"("HomepageURL":"https://example.org/en/","UpdateURL":""})");

  // Messages that are empty or not JSON leave every value as written instead of failing the
  // record.
  EXPECT_EQ(qz_scanner::webExtRecord(*manifest, "x", "").Name, "__MSG_extensionName__");
  EXPECT_EQ(qz_scanner::webExtRecord(*manifest, "x", "not json").Name, "__MSG_extensionName__");
  auto withId = qz_scanner::parseWebExtManifest(R"({"applications":{"gecko":{"id":"own@example.org"}}})");
  ASSERT_TRUE(withId.has_value());
  // An id from the manifest's gecko settings wins over the id passed in.
  EXPECT_EQ(qz_scanner::webExtRecord(*withId, "file-name", "").Id, "own@example.org");
}

// The shape Firefox writes: each add-on's whole record, most of it never read here.
const std::string kExtensionsList = R"({"schemaVersion":36,"addons":[
  {"id":"formautofill@mozilla.org","syncGUID":"{1}","version":"1.0","type":"extension","location":"app-builtin-addons",
   "path":null,"active":true,"defaultLocale":{"name":"Form Autofill","creator":null},"targetApplications":[{"id":"x"}]},
  {"id":"sorter@example.org","type":"extension","location":"app-profile","path":"/home/u/p/extensions/sorter@example.org.xpi",
   "active":true,"defaultLocale":{"name":"Tab Sorter","description":"Sorts tabs","creator":"Ex"},"version":"2.0",
   "userPermissions":{"permissions":["tabs"],"origins":[]}},
  {"id":"dict@example.org","type":"dictionary","location":"app-profile","path":"/home/u/p/extensions/dict.xpi"},
  {"id":"weird","type":3,"location":["x"],"path":{"a":1}},
  "not an add-on",
  {"id":"system@example.org","type":"extension","location":"app-system-share","path":"/usr/share/ext/system.xpi"}
]})";

TEST(ExtensionsListParser, ListsEachAddOnWhereItLies) {
  // Each add-on object keeps id, type, location and path in list order. A field of the wrong type
  // or a null path becomes empty, and an array element that is not an object is dropped, so six
  // elements give five entries.
  auto listed = qz_scanner::parseExtensionsList(kExtensionsList);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  using qz_scanner::ListedAddon;
  EXPECT_EQ(*listed,
            (std::vector<ListedAddon>{
                {"formautofill@mozilla.org", "extension", "app-builtin-addons", ""},
                {"sorter@example.org", "extension", "app-profile", "/home/u/p/extensions/sorter@example.org.xpi"},
                {"dict@example.org", "dictionary", "app-profile", "/home/u/p/extensions/dict.xpi"},
                {"weird", "", "", ""},
                {"system@example.org", "extension", "app-system-share", "/usr/share/ext/system.xpi"},
            }));
  // value_or supplies a one-element vector, so a parse error also fails this emptiness check.
  EXPECT_TRUE(qz_scanner::parseExtensionsList(R"({"addons":[]})").value_or(std::vector<ListedAddon>{{}}).empty());
  // Refused: empty text, a top-level array, an object without addons, addons that are not an
  // array, and truncated JSON.
  for (const char* bad : {"", "[]", "{}", R"({"addons":{}})", R"({"addons":[)"}) {
    EXPECT_FALSE(qz_scanner::parseExtensionsList(bad).has_value()) << bad;
  }
}

// Only type "extension", matched with letter case, with a non-empty path is read, and only outside
// the built-in, system-defaults and system-addons locations; any other location, an empty one too,
// is read.
TEST(ExtensionsListParser, OnlyExtensionsOutsideFirefoxAreRead) {
  struct Case {
    qz_scanner::ListedAddon addon;
    bool read;
  };
  const Case cases[] = {
      {{"a", "extension", "app-profile", "/p/a.xpi"}, true},
      {{"a", "extension", "app-system-share", "/usr/share/a.xpi"}, true},
      {{"a", "extension", "app-global", "C:\\Program Files\\a"}, true},
      {{"a", "extension", "winreg-app-user", "C:\\a.xpi"}, true},
      {{"a", "extension", "", "/a.xpi"}, true},
      {{"a", "extension", "app-builtin", "/a.xpi"}, false},
      {{"a", "extension", "app-builtin-addons", "/a.xpi"}, false},
      {{"a", "extension", "app-system-defaults", "/a.xpi"}, false},
      {{"a", "extension", "app-system-addons", "/a.xpi"}, false},
      {{"a", "extension", "app-profile", ""}, false},
      {{"a", "theme", "app-profile", "/a.xpi"}, false},
      {{"a", "dictionary", "app-profile", "/a.xpi"}, false},
      {{"a", "Extension", "app-profile", "/a.xpi"}, false},
  };
  // The message names the three inputs, since several cases differ in one field only.
  for (const Case& c : cases) {
    EXPECT_EQ(qz_scanner::isReadableListedAddon(c.addon), c.read)
        << c.addon.Type << " in " << c.addon.Location << " at " << c.addon.Path;
  }
}

// ---------------------------------------------------------------------------------------
// The walk

TEST_F(FirefoxScannerTest, FindsPackedAndUnpackedExtensions) {
  // The archive holds both manifests; the expected name comes from install.rdf, not the
  // manifest.json entry "ignored".
  const fs::path xpi = Home("profiles/a.default/extensions/helper@example.org.xpi");
  WriteXpi(xpi, {{"chrome/content.js", "console.log(1);"},
                 {"install.rdf", Manifest("helper@example.org", "Page Helper")},
                 {"manifest.json", R"({"name":"ignored"})"}});
  // A folder counts as an unpacked extension through the install.rdf it holds; its other files
  // only go into the repacked archive.
  const fs::path unpacked = Home("profiles/b.default/extensions/unpacked@example.org");
  WriteFile(unpacked / "install.rdf", Manifest("unpacked@example.org", "Unpacked"));
  WriteFile(unpacked / "content/main.js", "main();");
  WriteFile(unpacked / "icon.png", std::string("\x89PNG\r\n", 6));
  // The two ages differ so each result's ModifiedTimeDiffSec can be told apart.
  SetAge(xpi, std::chrono::seconds(1000));
  SetAge(unpacked / "install.rdf", std::chrono::seconds(2000));

  // Captured log text is printed on failure to show why a result is missing.
  LogCapture logs;
  auto scanner = Scanner(Config({"profiles"}));
  scanner->startScan();
  ASSERT_EQ(scanner->found.size(), 2u) << logs.All();

  // The archive under a.default is handed over before the folder under b.default.
  const SharedResult& packed = scanner->found[0];
  EXPECT_EQ(packed->ScannerType, "FIREFOX_EXT");
  EXPECT_EQ(packed->Id, "helper@example.org");
  EXPECT_EQ(packed->Name, "Page Helper");
  EXPECT_EQ(packed->FilePath, xpi.string());
  EXPECT_EQ(packed->FileName, "helper@example.org.xpi");
  // A packed add-on is uploaded as the archive itself, so the hashes and size below are those of
  // the file on disk.
  EXPECT_EQ(packed->UploadableFilePath, xpi.string());
  EXPECT_EQ(packed->Hashes, utils::GetFileHashesFromContent(ReadFile(xpi)));
  EXPECT_EQ(packed->FileSize, static_cast<int64_t>(fs::file_size(xpi)));
  // Derived from the archive's modification time: 1000 seconds, allowing up to 100 seconds of
  // slack for the test run.
  EXPECT_GE(packed->ModifiedTimeDiffSec, 1000);
  EXPECT_LT(packed->ModifiedTimeDiffSec, 1100);
  const auto* info = packed->Info.As<FirefoxRDF>();
  ASSERT_NE(info, nullptr) << packed->Info.TypeName();
  EXPECT_EQ(*info, ExpectedRDF("helper@example.org", "Page Helper"));

  const SharedResult& loose = scanner->found[1];
  EXPECT_EQ(loose->Id, "unpacked@example.org");
  EXPECT_EQ(loose->FilePath, (unpacked / "install.rdf").string());
  EXPECT_EQ(loose->FileName, "install.rdf");
  // An unpacked folder is repacked into a new archive inside the scanner's temporary directory;
  // rfind at position 0 checks the path starts with that directory.
  const std::string tempDir = scanner->getTempDirectory();
  EXPECT_EQ(loose->UploadableFilePath.rfind(tempDir + "/", 0), 0u) << loose->UploadableFilePath;
  EXPECT_EQ(utils::Extension(loose->UploadableFilePath), ".xpi");
  // The repacked archive holds every file of the folder by its relative path, here in name order
  // rather than the order they were written.
  EXPECT_EQ(ZipNames(loose->UploadableFilePath),
            (std::vector<std::string>{"content/main.js", "icon.png", "install.rdf"}));
  // The hashes and size describe the repacked archive, not install.rdf.
  EXPECT_EQ(loose->Hashes, utils::GetFileHashesFromContent(ReadFile(loose->UploadableFilePath)));
  EXPECT_EQ(loose->FileSize, static_cast<int64_t>(fs::file_size(loose->UploadableFilePath)));
  // The age still comes from install.rdf (2000 s), not from the newly made archive.
  EXPECT_GE(loose->ModifiedTimeDiffSec, 2000);
  EXPECT_LT(loose->ModifiedTimeDiffSec, 2100);
}

// Each case puts one bad entry first in the scan directory "first", before a valid
// "zz.xpi": the entry's error is logged and reported to the backend, naming the entry, and
// the walk goes on to the add-ons after it. Only the walk's own error (a scan directory
// that can't be examined) ends a walk, and a configured directory that does not exist is
// only logged: the browser is simply not installed.
struct WalkFailureCase {
  const char* name;
  // Builds the bad entry inside the directory it receives; each name starts with "a" so it sorts
  // before zz.xpi.
  std::function<void(const fs::path& first)> make;
  // Substrings that must each appear at least once in the captured log.
  std::vector<std::string> logged;  // each appears in the log
  // Zero still admits the entries in these cases, so in the cases that set it the refusal comes
  // from the 1048576-byte manifest cap, not the file-size limit.
  int64_t maxFileSize = 10 << 20;
  std::vector<std::string> types = {"*.xpi", "*.rdf"};
  // When set, the scanner's temporary directory is removed after init, so repacking an unpacked
  // folder fails.
  bool unusableTempDir = false;
};

TEST_F(FirefoxScannerTest, AFailedEntryIsLoggedAndTheWalkGoesOn) {
  // 2 MiB (2 << 20 = 2097152 bytes) of spaces, past the 1048576-byte manifest limit the errors
  // name.
  const std::string padding(2 << 20, ' ');
  // A valid manifest used as member data in the hand-laid archives, so only the header fields are
  // at fault.
  const std::string valid = Manifest("bad-crc@example.org", "Bad CRC");
  const std::vector<WalkFailureCase> cases = {
      {"xpi holding neither manifest",
       [](const fs::path& d) {
         // A manifest.json one folder down is not a manifest; only members at the archive's root
         // are looked for.
         WriteXpi(d / "a.xpi", {{"background.js", "run();"}, {"sub/manifest.json", R"({"name":"not the root"})"}});
       },
       {"Didn't find what I wanted in the xpi file"}},
      {"xpi whose manifest.json is not JSON",
       [](const fs::path& d) {
         // Truncated JSON inside the archive.
         WriteXpi(d / "a.xpi", {{"manifest.json", R"({"name": "Broken",)"}});
       },
       {"Error in parsing manifest.json: manifest.json is not JSON"}},
      {"xpi whose manifest.json is not an object",
       [](const fs::path& d) {
         // Valid JSON, but an array rather than an object.
         WriteXpi(d / "a.xpi", {{"manifest.json", R"(["name"])"}});
       },
       {"manifest.json does not hold an object"}},
      {"xpi whose manifest.json is larger than a manifest can hold",
       [&](const fs::path& d) {
         // The padding compresses well, so the archive stays small while the member it holds
         // exceeds 1048576 bytes.
         WriteXpi(d / "a.xpi", {{"manifest.json", R"({"name":"Big"})" + padding}});
       },
       {"manifest.json: ", "more than the limit of 1048576"}},
      {"unpacked manifest.json that is not JSON",
       [](const fs::path& d) { WriteFile(d / "a_ext/manifest.json", "name: Broken"); },
       {"Error in parsing manifest.json: manifest.json is not JSON"},
       10 << 20,
       {"*.xpi", "*.rdf", "manifest.json"}},
      {"admitted entry of another type",
       [](const fs::path& d) { WriteFile(d / "a.json", "{}"); },
       {"Unknown file type received"},
       10 << 20,
       {"*.xpi", "*.rdf", "*.json"}},
      {"not an archive",
       [](const fs::path& d) { WriteFile(d / "a.xpi", "this is not a zip archive"); },
       {"Not a zip archive"}},
      {"billion laughs in an unpacked manifest",
       [](const fs::path& d) { WriteFile(d / "a_ext/install.rdf", kBillionLaughs); },
       {"Error in parsing RDF file: entity declaration \"lol\" refused"}},
      {"external entity in a packed manifest",
       [](const fs::path& d) {
         // The same refusal as for a loose manifest holds for a member read out of an archive.
         WriteXpi(d / "a.xpi", {{"install.rdf", kExternalEntity}});
       },
       {"Error in parsing RDF file: entity declaration \"ext\" refused"}},
      {"member inflating past its declared size",
       [](const fs::path& d) { WriteFile(d / "a.xpi", BombXpi(64 << 20)); },
       {"the data run past the declared 100 bytes"}},
      {"member declaring more than a manifest can hold",
       [&](const fs::path& d) {
         // The padded manifest's declared size is over the manifest limit; with a file limit of 0
         // the archive itself is still admitted.
         WriteXpi(d / "a.xpi", {{"install.rdf", Manifest("big@e", "Big") + padding}});
       },
       {"more than the limit of 1048576"},
       0},
      {"manifest on disk larger than a manifest can hold",
       [&](const fs::path& d) { WriteFile(d / "a_ext/install.rdf", Manifest("big@e", "Big") + padding); },
       {"an install manifest holds at most 1048576 bytes"},
       0},
      {"member whose checksum does not match",
       [&](const fs::path& d) {
         // A stored member with honest sizes whose checksum is off by its lowest bit, so only the
         // CRC check can catch it.
         WriteFile(d / "a.xpi",
                   RawZip({{"install.rdf", 0, Crc(valid) ^ 1u, static_cast<uint32_t>(valid.size()), valid}}));
       },
       {"install.rdf: read: CRC error"}},
      {"member shorter than declared",
       [&](const fs::path& d) {
         // The data inflate to the true length, while the header claims 10 bytes more.
         WriteFile(
             d / "a.xpi",
             RawZip({{"install.rdf", 8, Crc(valid), static_cast<uint32_t>(valid.size()) + 10, RawDeflate(valid)}}));
       },
       {"install.rdf: the data end after", "of the declared"}},
      {"member with an unsupported compression method",
       [&](const fs::path& d) {
         // Method 12 is written into the headers with plain data, to be refused by its method
         // number.
         WriteFile(d / "a.xpi", RawZip({{"install.rdf", 12, Crc(valid), static_cast<uint32_t>(valid.size()), valid}}));
       },
       {"unsupported compression method 12"}},
      {"first admitted member fails although a later one parses",
       [](const fs::path& d) {
         // a.rdf is admitted by the *.rdf pattern and comes first; its failure fails the whole
         // archive even though install.rdf after it would parse.
         WriteXpi(d / "a.xpi", {{"a.rdf", "<RDF><oops></RDF>"}, {"install.rdf", Manifest("later@e", "Later")}});
       },
       {"Error in parsing RDF file: XML syntax error"}},
      {"re-packing fails",
       [](const fs::path& d) { WriteFile(d / "a_ext/install.rdf", Manifest("repack@e", "Repack")); },
       {"install.rdf: open " /* the new archive in the temporary directory */},
       10 << 20,
       {"*.xpi", "*.rdf"},
       true},
  };

  // The directory "first" is rebuilt for each case, so no entry from an earlier case is walked
  // again.
  for (const WalkFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overload keeps the first pass, where the directory doesn't exist yet, from
    // throwing.
    fs::remove_all(Home("first"), ec);
    fs::create_directories(Home("first"));
    c.make(Home("first"));
    // zz.xpi sorts after every bad entry, so finding it proves the walk went on past the failure.
    WriteXpi(Home("first/zz.xpi"), {{"install.rdf", Manifest("after@example.org", "After")}});
    // A second scan directory proves the failure didn't end the walk of the directories that
    // follow.
    WriteXpi(Home("second/ok.xpi"), {{"install.rdf", Manifest("second@example.org", "Second")}});

    LogCapture logs;
    // "missing" comes first and doesn't exist: it is logged, never reported, and the walk moves
    // on.
    auto scanner = Scanner(Config({"missing", "first", "second"}, c.maxFileSize, c.types));
    // The directory is removed after init, so init itself has succeeded with it.
    if (c.unusableTempDir) {
      // The scanner's temporary directory is removed under it: the new archive can't be made.
      fs::remove_all(scanner->getTempDirectory());
    }
    scanner->startScan();

    ASSERT_EQ(scanner->found.size(), 2u) << logs.All();
    EXPECT_EQ(scanner->found[0]->Id, "after@example.org");
    EXPECT_EQ(scanner->found[1]->Id, "second@example.org");
    // A missing scan directory surfaces as an lstat failure, logged exactly once.
    EXPECT_EQ(logs.Count("Error while visiting dirs: lstat " + Home("missing").string()), 1u) << logs.All();
    // The prefix ".../first/a" matches each bad entry's name (a.xpi, a_ext, a.json), one log line
    // each.
    EXPECT_EQ(logs.Count("Error while processing " + Home("first").string() + "/a"), 1u) << logs.All();
    for (const std::string& text : c.logged) EXPECT_GE(logs.Count(text), 1u) << text << "\n" << logs.All();

    // One report, for the bad entry, naming it; none for the missing scan directory.
    const auto reports = DrainReports();
    // Exactly one report, for the bad entry; a missing scan directory gives none.
    ASSERT_EQ(reports.size(), 1u) << logs.All();
    EXPECT_EQ(reports[0].ReportType, api::SCANNER_ERROR);
    const std::string reported = utils::ToJSON(reports[0].ReportData).value_or("?");
    // The report's serialised data must name the failing entry as the log does.
    EXPECT_NE(reported.find("Error while processing " + Home("first").string() + "/a"), std::string::npos) << reported;
  }
}

TEST_F(FirefoxScannerTest, ArchiveBombIsRefusedWithinBoundedMemory) {
  const fs::path bomb = Home("profiles/bomb.xpi");
  // 512 MiB (536870912 bytes) of zeros that the header claims are a 100-byte manifest.
  WriteFile(bomb, BombXpi(size_t{512} << 20));  // half a gigabyte of zeros, claimed as 100 bytes
  // ru_maxrss is a peak, so only its growth over this call can be measured.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);

  // A file limit of 0 still admits the archive, so the refusal must come from reading the member.
  auto scanner = Scanner(Config({"profiles"}, 0));
  // processXPIFile is called directly, without a walk, so the error is returned rather than
  // logged.
  auto result = scanner->processXPIFile(bomb.string());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("the data run past the declared 100 bytes"), std::string::npos)
      << result.error().message();

  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss counts KiB, so the bound is 64 MiB, an eighth of the 512 MiB the member would
  // inflate to; the reader must stop once the data run past the 100 declared bytes instead of
  // inflating it all.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L * 1024)
      << "peak resident size grew by " << (after.ru_maxrss - before.ru_maxrss) << " KiB";
}

// A WebExtension's manifest with a localised name, and its messages.
std::string WebExtManifestJSON(const std::string& geckoId) {
  // With an empty id, no gecko settings are written, so the record's id must come from the archive
  // or folder name.
  const std::string gecko =
      geckoId.empty() ? "" : R"(,"browser_specific_settings":{"gecko":{"id":")" + geckoId + R"("}})";
  return R"({"manifest_version":2,"name":"__MSG_extName__","version":"3.1","description":"__MSG_extDesc__",)"
         R"("author":"Example Labs","homepage_url":"https://example.org/sorter","default_locale":"en")" +
         gecko + "}";
}
// The keys differ in case from the placeholders __MSG_extName__ and __MSG_extDesc__, so resolving
// them shows the lookup ignores letter case.
const std::string kMessagesEn = R"({"EXTNAME":{"message":"Tab Sorter"},"extdesc":{"message":"Sorts tabs"}})";

TEST_F(FirefoxScannerTest, FindsWebExtensionsPackedAndUnpacked) {
  const fs::path ext = Home("profiles/a.default/extensions");
  // No gecko id: the id becomes the archive name without .xpi.
  WriteXpi(ext / "sorter@example.org.xpi",
           {{"manifest.json", WebExtManifestJSON("")}, {"_locales/en/messages.json", kMessagesEn}});
  // The messages come before the manifest in the archive, and a second locale is present; only the
  // default locale, en, must be used.
  WriteXpi(ext / "named.xpi", {{"_locales/en/messages.json", kMessagesEn},
                               {"manifest.json", WebExtManifestJSON("own@example.org")},
                               {"_locales/de/messages.json", R"({"extName":{"message":"Tabsortierer"}})"}});
  // Both manifests: the install manifest is read, whichever comes first.
  WriteXpi(ext / "both.xpi", {{"manifest.json", WebExtManifestJSON("json@example.org")},
                              {"install.rdf", Manifest("rdf@example.org", "RDF")}});
  // No messages for the default locale: the values are kept as written.
  WriteXpi(ext / "nolocale.xpi",
           {{"manifest.json", WebExtManifestJSON("nolocale@example.org")}, {"_locales/de/messages.json", kMessagesEn}});
  // A folder holding only manifest.json, found because the patterns below admit that file name.
  const fs::path unpacked = Home("profiles/a.default/extensions/loose@example.org");
  WriteFile(unpacked / "manifest.json", WebExtManifestJSON(""));
  WriteFile(unpacked / "_locales/en/messages.json", kMessagesEn);
  WriteFile(unpacked / "background.js", "run();");
  // An unpacked folder with both manifests is read once, by its install manifest.
  const fs::path old = Home("profiles/a.default/extensions/old@example.org");
  // A folder with both manifests must give a single result, keyed by install.rdf.
  WriteFile(old / "install.rdf", Manifest("old@example.org", "Old"));
  WriteFile(old / "manifest.json", WebExtManifestJSON("old-json@example.org"));

  LogCapture logs;
  // Adding manifest.json to the patterns lets unpacked WebExtension folders be found.
  auto scanner = Scanner(Config({"profiles"}, 10 << 20, {"*.xpi", "*.rdf", "manifest.json"}));
  scanner->startScan();
  // No error reports: every add-on here must read cleanly.
  EXPECT_TRUE(DrainReports().empty()) << logs.All();
  std::map<std::string, SharedResult> byFile;
  // Results are keyed by their path relative to the extensions folder; comparing the map size with
  // found's size below shows no add-on was handed over twice.
  for (const SharedResult& r : scanner->found) byFile[fs::path(r->FilePath).lexically_relative(ext).string()] = r;
  ASSERT_EQ(byFile.size(), 6u) << logs.All();
  ASSERT_EQ(scanner->found.size(), 6u) << logs.All();

  const SharedResult& sorter = byFile.at("sorter@example.org.xpi");
  EXPECT_EQ(sorter->Id, "sorter@example.org") << "the archive's name without .xpi";
  EXPECT_EQ(sorter->Name, "Tab Sorter");
  EXPECT_EQ(sorter->UploadableFilePath, (ext / "sorter@example.org.xpi").string());
  EXPECT_EQ(sorter->Hashes, utils::GetFileHashesFromContent(ReadFile(ext / "sorter@example.org.xpi")));
  EXPECT_EQ(sorter->FileSize, static_cast<int64_t>(fs::file_size(ext / "sorter@example.org.xpi")));
  // The WebExtension's record serialises with the install manifest's keys: About empty, lists
  // null, localised name and description.
  EXPECT_EQ(utils::ToJSON(sorter->Info).value_or("?"),
            R"({"About":"","Id":"sorter@example.org","Name":"Tab Sorter","Version":"3.1","Description":"Sorts tabs",)"
            R"("Creator":"Example Labs","Developers":null,"Contributors":null,)"
            R"("HomepageURL":"https://example.org/sorter","UpdateURL":""})");

  EXPECT_EQ(byFile.at("named.xpi")->Id, "own@example.org");
  EXPECT_EQ(byFile.at("named.xpi")->Name, "Tab Sorter") << "the default locale's messages, not another's";
  EXPECT_EQ(byFile.at("both.xpi")->Id, "rdf@example.org");
  EXPECT_NE(byFile.at("both.xpi")->Info.As<FirefoxRDF>(), nullptr);
  EXPECT_EQ(byFile.at("nolocale.xpi")->Name, "__MSG_extName__");

  // An unpacked WebExtension is keyed by its manifest.json, and its id comes from the folder name.
  const SharedResult& loose = byFile.at("loose@example.org/manifest.json");
  EXPECT_EQ(loose->Id, "loose@example.org") << "the folder's name";
  EXPECT_EQ(loose->Name, "Tab Sorter");
  EXPECT_EQ(loose->FileName, "manifest.json");
  EXPECT_EQ(loose->UploadableFilePath.rfind(scanner->getTempDirectory() + "/", 0), 0u);
  // The repacked archive holds the _locales subtree too, under relative names.
  EXPECT_EQ(ZipNames(loose->UploadableFilePath),
            (std::vector<std::string>{"_locales/en/messages.json", "background.js", "manifest.json"}));
  EXPECT_EQ(loose->Hashes, utils::GetFileHashesFromContent(ReadFile(loose->UploadableFilePath)));
  // The old folder's only result is the one from install.rdf; manifest.json in that folder is not
  // read as a second add-on.
  EXPECT_EQ(byFile.at("old@example.org/install.rdf")->Id, "old@example.org");
}

TEST_F(FirefoxScannerTest, AMessagesFileOutsideTheExtensionIsNeverRead) {
  const fs::path unpacked = Home("profiles/p/extensions/linked@example.org");
  WriteFile(unpacked / "manifest.json", WebExtManifestJSON(""));
  WriteFile(Home("secret/en/messages.json"), R"({"extName":{"message":"SECRET"}})");
  // _locales is a directory link to a folder outside the extension.
  fs::create_directory_symlink(Home("secret"), unpacked / "_locales");
  const fs::path linkedFile = Home("profiles/p/extensions/file-link@example.org");
  WriteFile(linkedFile / "manifest.json", WebExtManifestJSON(""));
  fs::create_directories(linkedFile / "_locales/en");
  // Here _locales is a real folder but messages.json is a file link pointing out of the extension.
  fs::create_symlink(Home("secret/en/messages.json"), linkedFile / "_locales/en/messages.json");
  // A default locale that climbs out of the extension.
  const fs::path climbing = Home("profiles/p/extensions/climb@example.org");
  // A default locale whose ".." steps climb out of the extension to the secret messages.
  WriteFile(climbing / "manifest.json", R"({"name":"__MSG_extName__","default_locale":"../../../../secret/en"})");

  LogCapture logs;
  auto scanner = Scanner(Config({"profiles"}, 10 << 20, {"manifest.json"}));
  scanner->startScan();
  // The folders holding a link are not archived, so they are reported; the messages
  // behind the links are never read, whatever becomes of the add-on.
  ASSERT_EQ(scanner->found.size(), 1u) << logs.All();
  // Only the climbing add-on is found, with its placeholder kept: its out-of-tree locale was not
  // read.
  EXPECT_EQ(scanner->found[0]->Id, "climb@example.org");
  EXPECT_EQ(scanner->found[0]->Name, "__MSG_extName__");
  const auto reports = DrainReports();
  // The two folders holding a link can't be repacked, so each gives one report instead of a
  // result.
  EXPECT_EQ(reports.size(), 2u) << logs.All();
  for (const api::ScannerReport& report : reports) {
    // value_or("SECRET") makes a failed serialisation count as a leak too.
    EXPECT_EQ(utils::ToJSON(report.ReportData).value_or("SECRET").find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(logs.All().find("SECRET"), std::string::npos) << logs.All();
  // A linked _locales folder and a linked messages file are named in the log as not regular.
  EXPECT_GE(logs.Count("_locales is not a regular folder"), 1u) << logs.All();
  EXPECT_GE(logs.Count("_locales/en/messages.json is not a regular file"), 1u) << logs.All();
}

// Profiles as Firefox keeps them: a profile's extensions.json also lists the add-ons that
// other users, packages or the system installed outside it.
class FirefoxListedAddonsTest : public FirefoxScannerTest {
 protected:
  // One extensions.json entry; an empty path is written as null, and JSONQuote escapes the path.
  // Its listed name is never what the results show, since records come from the add-on's own
  // files.
  static std::string Entry(const std::string& id, const std::string& location, const std::string& path,
                           const std::string& type = "extension") {
    return R"({"id":")" + id + R"(","type":")" + type + R"(","location":")" + location + R"(","path":)" +
           (path.empty() ? std::string("null") : utils::JSONQuote(path)) +
           R"(,"active":true,"version":"1.0","defaultLocale":{"name":"listed )" + id + R"("}})";
  }
  // Joins the entries with commas into the list shape the browser writes.
  static std::string List(const std::vector<std::string>& entries) {
    std::string list = R"({"schemaVersion":36,"addons":[)";
    for (size_t i = 0; i < entries.size(); ++i) list += (i > 0 ? "," : "") + entries[i];
    return list + "]}";
  }
};

// A profile copied from another system (or restored from a backup) lists its own add-ons under
// the paths of that system; where a copy still lies there, it is the same add-on found twice.
TEST_F(FirefoxListedAddonsTest, AProfilesOwnAddOnListedUnderAnotherPathIsFoundOnce) {
  const fs::path profile = Home("profiles/moved.default");
  const fs::path own = profile / "extensions/own@example.org.xpi";
  // The profile's own copy of the add-on, inside the scan directory.
  WriteXpi(own, {{"manifest.json", WebExtManifestJSON("own@example.org")}});
  // Another copy at the path the list records, outside the scan directories.
  const fs::path before = Home("elsewhere/moved.default/extensions/own@example.org.xpi");
  WriteXpi(before, {{"manifest.json", WebExtManifestJSON("own@example.org")}});
  // The list names the profile's own add-on under the other path; the expected single result, at
  // the profile's file, shows the listed copy is not read a second time.
  WriteFile(profile / "extensions.json", List({Entry("own@example.org", "app-profile", before.string())}));

  auto scanner = Scanner(Config({"profiles"}));
  scanner->startScan();
  EXPECT_TRUE(DrainReports().empty());
  ASSERT_EQ(scanner->found.size(), 1u);
  EXPECT_EQ(scanner->found[0]->FilePath, own.string());
}

TEST_F(FirefoxListedAddonsTest, AddOnsListedOutsideTheScanDirectoriesAreFoundOnce) {
  const fs::path profile = Home("profiles/a.default");
  const fs::path inside = profile / "extensions/inside@example.org.xpi";
  WriteXpi(inside, {{"manifest.json", WebExtManifestJSON("inside@example.org")}});
  // No gecko id: the id comes from the archive name and the name from the en messages.
  const fs::path system = Home("usr/share/mozilla/extensions/system@example.org.xpi");
  WriteXpi(system, {{"manifest.json", WebExtManifestJSON("")}, {"_locales/en/messages.json", kMessagesEn}});
  // The age must come from the listed archive's own modification time.
  SetAge(system, std::chrono::seconds(500));
  const fs::path global = Home("opt/addons/global@example.org");
  WriteFile(global / "manifest.json", WebExtManifestJSON("global@example.org"));
  WriteFile(global / "main.js", "main();");
  // A built-in add-on in app-system-defaults, which must be skipped although its file exists.
  const fs::path builtin = Home("usr/lib/firefox/browser/features/builtin.xpi");
  WriteXpi(builtin, {{"manifest.json", WebExtManifestJSON("builtin@mozilla.org")}});
  // A theme, skipped by its type although its location is readable.
  const fs::path theme = Home("usr/share/mozilla/extensions/theme.xpi");
  WriteXpi(theme, {{"manifest.json", WebExtManifestJSON("theme@example.org")}});

  WriteFile(profile / "extensions.json",
            List({Entry("formautofill@mozilla.org", "app-builtin-addons", ""),
                  Entry("builtin@mozilla.org", "app-system-defaults", builtin.string()),
                  Entry("inside@example.org", "app-profile", inside.string()),
                  Entry("system@example.org", "app-system-share", system.string()),
                  Entry("global@example.org", "app-global", global.string()),
                  Entry("theme@example.org", "app-system-share", theme.string(), "theme")}));
  // A second profile lists the system add-on again (its path written another way).
  WriteFile(Home("profiles/b.default/extensions.json"),
            List({Entry("system@example.org", "app-system-share",
                        Home("usr/share/mozilla/./extensions//system@example.org.xpi").string())}));

  LogCapture logs;
  // "missing" doesn't exist, yet no report results, as in the walk.
  auto scanner = Scanner(Config({"profiles", "missing"}));
  scanner->startScan();
  EXPECT_TRUE(DrainReports().empty()) << logs.All();
  std::vector<std::string> ids;
  for (const SharedResult& r : scanner->found) ids.push_back(r->Id);
  // Walked results come first, then the listed add-ons in list order. The inside add-on is not
  // repeated though listed, and the built-in entries, the theme and the entry with a null path
  // give nothing.
  ASSERT_EQ(ids, (std::vector<std::string>{"inside@example.org", "system@example.org", "global@example.org"}))
      << logs.All();

  const SharedResult& sys = scanner->found[1];
  EXPECT_EQ(sys->Name, "Tab Sorter");
  EXPECT_EQ(sys->FilePath, system.string());
  EXPECT_EQ(sys->FileName, "system@example.org.xpi");
  // A listed archive is uploaded as it lies, like a walked one.
  EXPECT_EQ(sys->UploadableFilePath, system.string());
  EXPECT_EQ(sys->Hashes, utils::GetFileHashesFromContent(ReadFile(system)));
  EXPECT_GE(sys->ModifiedTimeDiffSec, 500);
  EXPECT_LT(sys->ModifiedTimeDiffSec, 600);

  const SharedResult& glob = scanner->found[2];
  EXPECT_EQ(glob->FilePath, (global / "manifest.json").string());
  // A listed folder is repacked like a walked one, its files in name order.
  EXPECT_EQ(ZipNames(glob->UploadableFilePath), (std::vector<std::string>{"main.js", "manifest.json"}));
}

TEST_F(FirefoxListedAddonsTest, WhatCannotBeReadIsReported) {
  const fs::path profile = Home("profiles/a.default");
  const fs::path broken = Home("opt/broken@example.org.xpi");
  WriteFile(broken, "not an archive");
  const fs::path empty = Home("opt/empty@example.org");
  WriteFile(empty / "main.js", "main();");
  const fs::path big = Home("opt/big@example.org.xpi");
  WriteXpi(big, {{"manifest.json", WebExtManifestJSON("big@example.org")}});
  // The archive must exceed the 100-byte limit set below.
  ASSERT_GT(fs::file_size(big), 100u);
  const fs::path link = Home("opt/link@example.org.xpi");
  // A link to the broken archive, which must be refused as a link rather than followed.
  fs::create_symlink(broken, link);
  WriteFile(profile / "extensions.json",
            List({Entry("gone@example.org", "app-system-share", Home("opt/gone.xpi").string()),
                  Entry("broken@example.org", "app-global", broken.string()),
                  Entry("empty@example.org", "app-global", empty.string()),
                  Entry("big@example.org", "app-global", big.string()),
                  Entry("link@example.org", "app-global", link.string())}));
  // A truncated list, reported as a whole rather than entry by entry.
  WriteFile(Home("profiles/b.default/extensions.json"), R"({"addons":[)");

  LogCapture logs;
  // The 100-byte limit excludes the big archive.
  auto scanner = Scanner(Config({"profiles"}, 100));
  scanner->startScan();
  // Over the size limit, the big archive is neither found nor reported.
  EXPECT_TRUE(scanner->found.empty()) << "the big archive is over the size limit, as when walked";
  std::vector<std::string> errors;
  for (const api::ScannerReport& report : DrainReports()) {
    ASSERT_EQ(report.ReportType, api::SCANNER_ERROR);
    errors.push_back(utils::ToJSON(report.ReportData).value_or("?"));
  }
  // Five reports: four entries from the first list in list order, then the second profile's
  // unreadable list.
  ASSERT_EQ(errors.size(), 5u) << logs.All();
  const std::string list = (profile / "extensions.json").string();
  // Each listed failure names the path, the add-on's id and the list that named it, followed by
  // the cause.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Error while processing " + Home("opt/gone.xpi").string() + " (the add-on [gone@example.org] listed in " + list +
           "): ",
       "No such file or directory"},
      {"Error while processing " + broken.string() + " (the add-on [broken@example.org] listed in " + list + "): ",
       "Not a zip archive"},
      {"Error while processing " + empty.string() + " (the add-on [empty@example.org] listed in " + list + "): ",
       "Didn't find what I wanted in the add-on folder"},
      {"Error while processing " + link.string() + " (the add-on [link@example.org] listed in " + list + "): ",
       "is a symbolic link, which is not read through"},
      {"Error while reading the add-on list " + Home("profiles/b.default/extensions.json").string() + ": ",
       "extensions.json is not JSON"},
  };
  // The first string fixes the report's context and the second its cause; both must appear.
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(errors[i].find(expected[i].first), std::string::npos) << errors[i];
    EXPECT_NE(errors[i].find(expected[i].second), std::string::npos) << errors[i];
  }
}

TEST_F(FirefoxListedAddonsTest, AnInfectedAddOnOutsideTheProfileIsNeverRemoved) {
  const fs::path profile = Home("profiles/a.default");
  const fs::path inside = profile / "extensions/inside@example.org.xpi";
  WriteXpi(inside, {{"manifest.json", WebExtManifestJSON("inside@example.org")}});
  const fs::path system = Home("usr/share/mozilla/extensions/system@example.org.xpi");
  WriteXpi(system, {{"manifest.json", WebExtManifestJSON("system@example.org")}});
  const fs::path global = Home("opt/addons/global@example.org");
  WriteFile(global / "manifest.json", WebExtManifestJSON("global@example.org"));
  const std::string list = (profile / "extensions.json").string();
  WriteFile(list, List({Entry("inside@example.org", "app-profile", inside.string()),
                        Entry("system@example.org", "app-system-share", system.string()),
                        Entry("global@example.org", "app-global", global.string())}));

  auto scanner = Scanner(Config({"profiles"}));
  scanner->startScan();
  ASSERT_EQ(scanner->found.size(), 3u);
  for (const SharedResult& r : scanner->found) {
    // Marked infected by hand, as a backend verdict would; addMalwareResult queues it for cleanup.
    r->InfectionStatus = api::INFECTED;
    scanner->addMalwareResult(r);
  }
  // Cleanup removes only the add-on inside the profile's extensions folder.
  scanner->doCleanup();
  EXPECT_FALSE(fs::exists(inside));
  // Add-ons installed outside the profile stay, whatever their location.
  EXPECT_TRUE(fs::exists(system));
  EXPECT_TRUE(fs::exists(global / "manifest.json"));

  std::map<std::string, std::string> events;
  std::vector<std::string> errors;
  for (const api::ScannerReport& report : DrainReports()) {
    if (report.ReportType == api::SCANNER_DATA) {
      const auto* record = report.ReportData.As<api::ScannerResults>();
      ASSERT_NE(record, nullptr);
      events[record->Id] = record->EventType;
    } else {
      errors.push_back(utils::ToJSON(report.ReportData).value_or("?"));
    }
  }
  // Each queued record carries its cleanup outcome, keyed here by id.
  EXPECT_EQ(events, (std::map<std::string, std::string>{{"inside@example.org", "CLEANUP_SUCCESS"},
                                                        {"system@example.org", "CLEANUP_FAILURE"},
                                                        {"global@example.org", "CLEANUP_FAILURE"}}));
  // Sorted because only their content is checked here, not their order.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        R"({"Error":"Cleanup failed: [refusing to remove )" + (global / "manifest.json").string() +
                            R"(: the add-on [global@example.org] is installed outside the profile's extensions )"
                            R"(folder (location app-global, listed in )" +
                            list + R"()]"})",
                        R"({"Error":"Cleanup failed: [refusing to remove )" + system.string() +
                            R"(: the add-on [system@example.org] is installed outside the profile's extensions )"
                            R"(folder (location app-system-share, listed in )" +
                            list + R"()]"})",
                    }));
}

// ---------------------------------------------------------------------------------------
// Cleanup

TEST_F(FirefoxScannerTest, CleanupRemovesOnlyTheFilesOfYoungInfectedExtensions) {
  const fs::path dir = Home("profiles/p.default/extensions");
  // Four archives whose ages are set below, straddling the age limit.
  for (const char* id : {"young", "edge", "old", "clean"})
    WriteXpi(dir / (std::string(id) + ".xpi"), {{"install.rdf", Manifest(std::string(id) + "@example.org", id)}});
  WriteFile(dir / "unpacked/install.rdf", Manifest("unpacked@example.org", "Unpacked"));
  WriteFile(dir / "unpacked/main.js", "main();");
  const fs::path outside = Home("elsewhere/victim.xpi");
  // An archive outside any scan directory, named by a record the walk never made.
  WriteXpi(outside, {{"install.rdf", Manifest("victim@example.org", "Victim")}});

  auto scanner = Scanner(Config({"profiles"}));
  scanner->startScan();
  ASSERT_EQ(scanner->found.size(), 5u);
  // What the backend would have asked for, with the ages at the edge of the limit.
  const std::map<std::string, int64_t> ages = {{"young@example.org", 10},
                                               {"edge@example.org", 5184000},
                                               {"old@example.org", 5184001},
                                               {"unpacked@example.org", 0}};
  // The limit is 5184000 seconds, 60 days of 86400 seconds: an age equal to it is still removed,
  // one second more is refused.
  for (const SharedResult& r : scanner->found) {
    if (auto age = ages.find(r->Id); age != ages.end()) {
      r->ModifiedTimeDiffSec = age->second;
      r->InfectionStatus = api::INFECTED;
    }
    // Every result is queued, the clean one too; only infected ones are acted on.
    scanner->addMalwareResult(r);
  }
  // A record built by hand whose path lies outside the scan directories.
  auto victim = std::make_shared<api::ScannerResults>();
  victim->ScannerType = api::FIREFOX_EXT;
  victim->Id = "victim@example.org";
  victim->FilePath = outside.string();
  victim->Hashes.MD5 = "0123456789abcdef0123456789abcdef";
  victim->InfectionStatus = api::INFECTED;
  scanner->addMalwareResult(victim);

  scanner->doCleanup();
  const utils::AnyValue statsValue = scanner->getStats();  // kept: As points into it
  const auto* stats = statsValue.As<ScannerStats>();
  ASSERT_NE(stats, nullptr);
  // Removal of the unpacked add-on counts once though only one file goes.
  EXPECT_EQ(stats->Cleaned, 3) << "young, edge and unpacked are removed";

  EXPECT_FALSE(fs::exists(dir / "young.xpi"));
  EXPECT_FALSE(fs::exists(dir / "edge.xpi"));
  EXPECT_TRUE(fs::exists(dir / "old.xpi"));
  EXPECT_TRUE(fs::exists(dir / "clean.xpi"));
  // For an unpacked add-on only the recorded file, install.rdf, is removed; the rest of the folder
  // stays.
  EXPECT_FALSE(fs::exists(dir / "unpacked/install.rdf"));
  EXPECT_TRUE(fs::exists(dir / "unpacked/main.js"));
  EXPECT_TRUE(fs::exists(outside));

  std::map<std::string, std::string> events;  // Id -> queued EventType
  std::vector<std::string> errors;
  std::map<std::string, size_t> position;
  const auto reports = DrainReports();
  for (size_t i = 0; i < reports.size(); ++i) {
    const api::ScannerReport& report = reports[i];
    if (report.ReportType == api::SCANNER_DATA) {
      const auto* record = report.ReportData.As<api::ScannerResults>();
      ASSERT_NE(record, nullptr);
      // A removed add-on is reported CLEANED; a failed removal keeps it INFECTED.
      EXPECT_EQ(record->InfectionStatus, record->EventType == api::CLEANUP_SUCCESS ? api::CLEANED : api::INFECTED);
      events[record->Id] = record->EventType;
      position[record->Id] = i;
    } else {
      ASSERT_EQ(report.ReportType, api::SCANNER_ERROR);
      errors.push_back(utils::ToJSON(report.ReportData).value_or("?"));
      // Errors are keyed by their text in the same map, so their queue positions can be compared
      // with the records'.
      position[errors.back()] = i;
    }
  }
  EXPECT_EQ(events, (std::map<std::string, std::string>{{"young@example.org", "CLEANUP_SUCCESS"},
                                                        {"edge@example.org", "CLEANUP_SUCCESS"},
                                                        {"unpacked@example.org", "CLEANUP_SUCCESS"},
                                                        {"old@example.org", "CLEANUP_FAILURE"},
                                                        {"victim@example.org", "CLEANUP_FAILURE"}}));
  // The age refusal names the id and the limit in seconds.
  const std::string tooOld = R"({"Error":"The extension [old@example.org] is older than [5184000] secs"})";
  // The refusal names the path as given and where it resolves to, so both forms appear.
  const std::string refused = R"({"Error":"Cleanup failed: [refusing to remove )" + outside.string() +
                              R"(: it does not lie inside a scan directory (it resolves to )" +
                              fs::weakly_canonical(outside).string() + R"()]"})";
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{refused, tooOld}));
  // Each failure's record is queued before its error.
  EXPECT_LT(position["old@example.org"], position[tooOld]);
  EXPECT_LT(position["victim@example.org"], position[refused]);
}

// A link inside a profile that points out of it can't carry a removal outside: the path
// is resolved (links and "..") before it is compared with the scan directories.
TEST_F(FirefoxScannerTest, CleanupNeverRemovesThroughALinkOutOfTheScanDirectory) {
  const fs::path profile = Home("profiles/p.default");
  fs::create_directories(profile);
  const fs::path outside = Home("elsewhere");
  WriteXpi(outside / "victim.xpi", {{"install.rdf", Manifest("victim@example.org", "Victim")}});
  WriteXpi(Home("beside.xpi"), {{"install.rdf", Manifest("beside@example.org", "Beside")}});
  // A directory link inside the profile pointing at the folder outside it.
  fs::create_directory_symlink(outside, profile / "linked");
  struct Case {
    const char* name;
    fs::path filePath;
    fs::path mustStay;
  } cases[] = {
      {"file below the link", profile / "linked" / "victim.xpi", outside / "victim.xpi"},
      {"\"..\" after the link", profile / "linked" / ".." / "beside.xpi", Home("beside.xpi")},
  };
  // Both paths start inside the scan directory but resolve outside it, by the link alone or with
  // ".." after the link.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh scanner without a walk; the result is added directly, as in the cleanup test above.
    auto scanner = Scanner(Config({"profiles"}));
    auto r = std::make_shared<api::ScannerResults>();
    r->ScannerType = api::FIREFOX_EXT;
    r->Id = c.name;
    r->FilePath = c.filePath.string();
    r->Hashes.MD5 = "0123456789abcdef0123456789abcdef";
    r->InfectionStatus = api::INFECTED;
    scanner->addMalwareResult(r);
    // The removal is refused because the resolved path lies outside the scan directory.
    scanner->doCleanup();
    EXPECT_TRUE(fs::exists(c.mustStay)) << "removed outside the scan directory";
    EXPECT_EQ(r->EventType, api::CLEANUP_FAILURE);
    const auto reports = DrainReports();
    // Two reports: the failed record first, then its error.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].ReportType, api::SCANNER_ERROR);
    EXPECT_NE(utils::ToJSON(reports[1].ReportData).value_or("").find("Cleanup failed: [refusing to remove"),
              std::string::npos);
  }
}

}  // namespace
