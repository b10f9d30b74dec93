/*
 * Turns the verdicts document into a Verdicts value and uses its rules to answer reports. Parsing
 * is strict: each object is checked against a fixed set of keys and each value against its type,
 * and the first problem ends the parse with an error naming its place, such as rules[2].qzid. The
 * opt* readers give none for an absent key, so each parser keeps its struct's defaults unless the
 * document sets a value. Classify then reads a report's hashes and file name and returns the
 * answer of the first rule they satisfy.
 */
#include "tools/devbackend/verdicts.h"

#include <set>

#include "tools/devbackend/util.h"

namespace devbackend {

namespace {

using json = nlohmann::json;

// Keys are compared exactly, so "MD5" is unknown where "md5" is expected; a misspelt key fails the
// parse rather than being ignored.
base::Status checkKeys(const json& object, const std::set<std::string>& allowed, const std::string& where) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!allowed.contains(it.key())) return base::Fail(where + ": unknown key \"" + it.key() + "\"");
  }
  return {};
}

// An absent key gives an empty optional and a present value of the wrong type gives an error;
// optFlag and optInteger follow the same pattern.
base::Result<std::optional<std::string>> optText(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<std::string>();
  if (!it->is_string()) return base::Fail(where + "." + key + ": must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

base::Result<std::optional<bool>> optFlag(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<bool>();
  if (!it->is_boolean()) return base::Fail(where + "." + key + ": must be true or false");
  return std::optional<bool>(it->get<bool>());
}

base::Result<std::optional<int64_t>> optInteger(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<int64_t>();
  // Only JSON integers pass, signed or unsigned; 3.0 is parsed as a float and is refused.
  if (it->is_number_integer()) return std::optional<int64_t>(it->get<int64_t>());
  return base::Fail(where + "." + key + ": must be an integer");
}

base::Result<std::optional<int>> optStatus(const json& object, const char* key, const std::string& where) {
  auto value = optInteger(object, key, where);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<int>();
  // Checked after the integer test: 503 passes, while 42 or 700 fails with the allowed range in
  // the message.
  if (**value < 100 || **value > 599) return base::Fail(where + "." + key + ": must be an HTTP status (100-599)");
  return std::optional<int>(static_cast<int>(**value));
}

// Assigns the parsed value when present, or returns the error from the enclosing function.
#define QZ_TAKE(target, expr)                              \
  do {                                                     \
    auto taken_ = (expr);                                  \
    if (!taken_) return std::unexpected(taken_.error());   \
    if (*taken_) target = **taken_;                        \
  } while (0)

base::Result<VerdictRule> parseRule(const json& item, const std::string& where) {
  if (!item.is_object()) return base::Fail(where + ": must be an object");
  // The match criteria md5, sha256 and file_name are kept as optionals, so a criterion the rule
  // leaves out matches any report.
  if (auto ok = checkKeys(item, {"md5", "sha256", "file_name", "action", "qzid", "status", "sample_id"}, where); !ok) {
    return std::unexpected(ok.error());
  }
  VerdictRule rule;
  auto md5 = optText(item, "md5", where);
  if (!md5) return std::unexpected(md5.error());
  rule.md5 = *md5;
  auto sha256 = optText(item, "sha256", where);
  if (!sha256) return std::unexpected(sha256.error());
  rule.sha256 = *sha256;
  auto fileName = optText(item, "file_name", where);
  if (!fileName) return std::unexpected(fileName.error());
  rule.fileName = *fileName;
  QZ_TAKE(rule.action, optText(item, "action", where));
  // An absent action keeps VerdictRule's default, which must pass this check too; letter case
  // matters, so "clean" is refused.
  if (rule.action != "NONE" && rule.action != "CLEAN" && rule.action != "FETCH") {
    return base::Fail(where + ".action: unknown action \"" + rule.action + "\" (NONE, CLEAN or FETCH)");
  }
  // qzid, status and sample_id keep the struct's defaults when they are absent.
  QZ_TAKE(rule.qzid, optInteger(item, "qzid", where));
  QZ_TAKE(rule.status, optFlag(item, "status", where));
  QZ_TAKE(rule.sampleID, optText(item, "sample_id", where));
  return rule;
}

base::Result<SessionSetup> parseSession(const json& item, const std::string& where) {
  if (!item.is_object()) return base::Fail(where + ": must be an object");
  if (auto ok = checkKeys(item,
                          {"id", "locale", "scanner_type", "scanner_url", "attack_id", "is_sampling_phase",
                           "is_compressed", "scan_states"},
                          where);
      !ok) {
    return std::unexpected(ok.error());
  }
  SessionSetup session;
  auto id = optText(item, "id", where);
  if (!id) return std::unexpected(id.error());
  // id stays an optional that is empty when not given, while the fields below fall back to
  // SessionSetup's defaults.
  session.id = *id;
  QZ_TAKE(session.locale, optText(item, "locale", where));
  QZ_TAKE(session.scannerType, optText(item, "scanner_type", where));
  QZ_TAKE(session.scannerURL, optText(item, "scanner_url", where));
  QZ_TAKE(session.attackID, optText(item, "attack_id", where));
  QZ_TAKE(session.isSamplingPhase, optFlag(item, "is_sampling_phase", where));
  auto compressed = optFlag(item, "is_compressed", where);
  if (!compressed) return std::unexpected(compressed.error());
  session.isCompressed = *compressed;
  if (auto it = item.find("scan_states"); it != item.end()) {
    if (!it->is_array()) return base::Fail(where + ".scan_states: must be a list of strings");
    // A given list replaces the default states entirely; an empty list leaves no states.
    session.scanStates.clear();
    for (const json& state : *it) {
      if (!state.is_string()) return base::Fail(where + ".scan_states: must be a list of strings");
      session.scanStates.push_back(state.get<std::string>());
    }
  }
  return session;
}

base::Result<Faults> parseFaults(const json& item) {
  const std::string where = "faults";
  if (!item.is_object()) return base::Fail(where + ": must be an object");
  if (auto ok = checkKeys(item,
                          {"config_status", "config_body", "report_status_once", "refuse_reports", "hang",
                           "sample_status", "state_status_once"},
                          where);
      !ok) {
    return std::unexpected(ok.error());
  }
  Faults faults;
  auto configStatus = optStatus(item, "config_status", where);
  if (!configStatus) return std::unexpected(configStatus.error());
  faults.configStatus = *configStatus;
  auto configBody = optText(item, "config_body", where);
  if (!configBody) return std::unexpected(configBody.error());
  faults.configBody = *configBody;
  auto once = optStatus(item, "report_status_once", where);
  if (!once) return std::unexpected(once.error());
  faults.reportStatusOnce = *once;
  auto sample = optStatus(item, "sample_status", where);
  if (!sample) return std::unexpected(sample.error());
  faults.sampleStatus = *sample;
  auto stateOnce = optStatus(item, "state_status_once", where);
  if (!stateOnce) return std::unexpected(stateOnce.error());
  faults.stateStatusOnce = *stateOnce;
  QZ_TAKE(faults.hang, optFlag(item, "hang", where));
  if (auto it = item.find("refuse_reports"); it != item.end()) {
    const std::string inner = where + ".refuse_reports";
    if (!it->is_object()) return base::Fail(inner + ": must be an object");
    if (auto ok = checkKeys(*it, {"error_code", "error_msg", "debug_header"}, inner); !ok) {
      return std::unexpected(ok.error());
    }
    Refusal refusal;
    QZ_TAKE(refusal.errorCode, optInteger(*it, "error_code", inner));
    QZ_TAKE(refusal.errorMsg, optText(*it, "error_msg", inner));
    QZ_TAKE(refusal.debugHeader, optText(*it, "debug_header", inner));
    // Checked after all three fields are read, so a code of 0 in the document is refused; an
    // absent code keeps Refusal's default, which must pass the same check.
    if (refusal.errorCode == 0) return base::Fail(inner + ".error_code: a refusal needs a non-zero code");
    faults.refuseReports = refusal;
  }
  return faults;
}

#undef QZ_TAKE

// Each error carries the item's index, so the third item fails as rules[2]; rules are appended in
// document order, and Classify takes the first match.
base::Status parseRules(const json& list, Verdicts& verdicts) {
  if (!list.is_array()) return base::Fail("rules: must be a list of objects");
  for (size_t i = 0; i < list.size(); ++i) {
    auto rule = parseRule(list[i], "rules[" + std::to_string(i) + "]");
    if (!rule) return std::unexpected(rule.error());
    verdicts.rules.push_back(std::move(*rule));
  }
  return {};
}

bool ruleMatches(const VerdictRule& rule, const std::optional<std::string>& md5,
                 const std::optional<std::string>& sha256, const std::optional<std::string>& fileName) {
  // Each criterion the rule sets must equal the report's value: hashes ignore letter case ("ABC"
  // matches "abc"), file names must match exactly, and a report without the value fails any rule
  // that sets it.
  if (rule.md5 && !(md5 && EqualsIgnoreCase(*rule.md5, *md5))) return false;
  if (rule.sha256 && !(sha256 && EqualsIgnoreCase(*rule.sha256, *sha256))) return false;
  if (rule.fileName && !(fileName && *rule.fileName == *fileName)) return false;
  // A rule that sets no criteria matches every classified report.
  return true;
}

}  // namespace

base::Result<Verdicts> ParseVerdicts(std::string_view text) {
  // With exceptions off, a parse error gives a discarded value instead of throwing.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("not a JSON document");
  Verdicts verdicts;
  // A bare list is read as the rules alone, with no sessions or faults.
  if (doc.is_array()) {
    if (auto ok = parseRules(doc, verdicts); !ok) return std::unexpected(ok.error());
    return verdicts;
  }
  if (!doc.is_object()) return base::Fail("must be a JSON object (or a list of rules)");
  if (auto ok = checkKeys(doc, {"rules", "sessions", "faults"}, "verdicts"); !ok) return std::unexpected(ok.error());
  if (auto it = doc.find("rules"); it != doc.end()) {
    if (auto ok = parseRules(*it, verdicts); !ok) return std::unexpected(ok.error());
  }
  if (auto it = doc.find("sessions"); it != doc.end()) {
    if (!it->is_object()) return base::Fail("sessions: must be an object keyed by user token");
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
      // The token is a secret of the page's user: the error names the position, not the token.
      auto session = parseSession(*entry, "sessions[#" + std::to_string(std::distance(it->begin(), entry) + 1) + "]");
      if (!session) return std::unexpected(session.error());
      verdicts.sessions.emplace(entry.key(), std::move(*session));
    }
  }
  if (auto it = doc.find("faults"); it != doc.end()) {
    auto faults = parseFaults(*it);
    if (!faults) return std::unexpected(faults.error());
    verdicts.faults = std::move(*faults);
  }
  return verdicts;
}

Classification Classify(const Verdicts& verdicts, std::string_view reportType, const nlohmann::ordered_json& data) {
  Classification none;
  // Only SCANNER_DATA reports whose EventType is DISCOVERED are classified; a missing EventType
  // gives an empty optional that compares unequal, so the report gets the empty Classification.
  if (reportType != "SCANNER_DATA" || MemberText(data, "EventType") != "DISCOVERED") return none;
  std::optional<std::string> md5, sha256;
  // A Hashes member that is not an object leaves both hashes empty, because MemberText finds
  // nothing in it.
  if (const nlohmann::ordered_json* hashes = FindMember(data, "Hashes"); hashes != nullptr) {
    md5 = MemberText(*hashes, "MD5");
    sha256 = MemberText(*hashes, "SHA256");
  }
  std::optional<std::string> fileName = MemberText(data, "FileName");
  // The first matching rule wins, so narrower rules must come before broader ones in the list.
  for (const VerdictRule& rule : verdicts.rules) {
    if (ruleMatches(rule, md5, sha256, fileName)) {
      return Classification{rule.status, rule.action, rule.qzid, rule.sampleID};
    }
  }
  return none;
}

}  // namespace devbackend
