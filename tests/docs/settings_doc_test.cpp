// Every build setting (qz_setting in cmake/QzSettings.cmake) and every option (option() in
// CMakeLists.txt) has exactly one row in README.md's section "### Build settings", whose cells
// say what the help text says: `| name | what it is | default |`. Backticks in the README's
// cells are markup and not compared.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(QZ_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Words {
  std::string what;
  std::string dflt;
};

std::string withoutBackticks(std::string text) {
  std::erase(text, '`');
  return text;
}

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  size_t end = text.find_last_not_of(' ');
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// What the build says: the settings and options with their words.
std::map<std::string, Words> buildWords() {
  std::map<std::string, Words> words;
  const std::string settings = readSource("cmake/QzSettings.cmake");
  const std::regex setting(R"re(\nqz_setting\((\w+)\s+\w+\s+"([^"]*)"\s+"([^"]*)"(\s+\w+)?\))re");
  for (std::sregex_iterator it(settings.begin(), settings.end(), setting), end; it != end; ++it) {
    words[(*it)[1]] = {(*it)[2], (*it)[3]};
  }
  const std::string lists = readSource("CMakeLists.txt");
  const std::regex option(R"re(\noption\((\w+) "([^"]*)" (ON|OFF)\))re");
  for (std::sregex_iterator it(lists.begin(), lists.end(), option), end; it != end; ++it) {
    words[(*it)[1]] = {(*it)[2], (*it)[3]};
  }
  return words;
}

// The rows of README.md's section "### Build settings" whose first cell is a QZ_ name:
// name -> the row's other cells.
std::multimap<std::string, std::vector<std::string>> readmeRows() {
  std::multimap<std::string, std::vector<std::string>> rows;
  const std::string text = readSource("README.md");
  const size_t begin = text.find("\n### Build settings\n");
  if (begin == std::string::npos) return rows;
  const size_t end = text.find("\n#", begin + 1);
  std::istringstream readme(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
  const std::regex row(R"re(^\| `(QZ_\w+)` \|(.*)\|$)re");
  for (std::string line; std::getline(readme, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    std::vector<std::string> cells;
    std::string rest = m[2];
    for (size_t at = 0; at <= rest.size();) {
      size_t bar = rest.find('|', at);
      if (bar == std::string::npos) bar = rest.size();
      cells.push_back(trimmed(rest.substr(at, bar - at)));
      at = bar + 1;
    }
    rows.emplace(m[1], cells);
  }
  return rows;
}

TEST(SettingsDocTest, TheBuildNamesItsSettings) {
  const auto words = buildWords();
  for (const char* name : {"QZ_BACKEND_HOST", "QZ_BACKEND_CA_FILE", "QZ_ENABLE_LOGGING", "QZ_BUILD_TESTS",
                           "QZ_BUILD_BENCH", "QZ_SANITIZE"}) {
    EXPECT_TRUE(words.contains(name)) << name << " not found: has the form of qz_setting or option changed?";
  }
}

TEST(SettingsDocTest, EveryReadmeRowSaysWhatTheHelpTextSays) {
  const auto words = buildWords();
  const auto rows = readmeRows();
  for (const auto& [name, w] : words) {
    SCOPED_TRACE(name);
    const std::string want = "| `" + name + "` | " + w.what + " | " + w.dflt + " |";
    ASSERT_EQ(rows.count(name), 1u) << "README.md needs one row:\n" << want;
    const auto& cells = rows.find(name)->second;
    ASSERT_EQ(cells.size(), 2u) << "README.md's row should read:\n" << want;
    EXPECT_EQ(withoutBackticks(cells[0]), w.what) << "README.md's row should read:\n" << want;
    EXPECT_EQ(withoutBackticks(cells[1]), w.dflt) << "README.md's row should read:\n" << want;
  }
  for (const auto& [name, cells] : rows) {
    EXPECT_TRUE(words.contains(name)) << "README.md has a row for " << name << ", which the build does not know";
  }
}

// The trap this guards against: help that calls an empty CA file the system's roots, when
// it is the development CA, would have a release trust only the development CA.
TEST(SettingsDocTest, AnEmptyCAFileIsTheDevelopmentCA) {
  const auto words = buildWords();
  ASSERT_TRUE(words.contains("QZ_BACKEND_CA_FILE"));
  EXPECT_NE(words.at("QZ_BACKEND_CA_FILE").dflt.find("development CA"), std::string::npos);
  EXPECT_NE(words.at("QZ_BACKEND_CA_FILE").what.find("SYSTEM"), std::string::npos);
}

}  // namespace
