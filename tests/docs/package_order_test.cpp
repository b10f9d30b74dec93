// The packages form a strict order, each importing only from those below it:
//
//   base → platform → utils → secrets, http → config → stats → run → api → dropper → the
//   scanners and the controller (qz_scanner/ itself) → scanner_main
//
// The graph is drawn from the sources: every `#include "qz_scanner/<package>/..."` of a file
// under qz_scanner/ or scanner_main/ is an arrow from the file's package to the included
// one (qz_scanner/platform/linux/ and windows/ belong to platform). The test prints the
// whole graph, and fails on an arrow that points up the order or to a package it does not
// know.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, int>& Ranks() {
  static const std::map<std::string, int> ranks = {
      {"base", 0},  {"platform", 1}, {"utils", 2},   {"secrets", 3},    {"http", 3},          {"config", 4},
      {"stats", 5}, {"run", 6},      {"api", 7},     {"dropper", 8},    {"qz_scanner", 9},    {"scanner_main", 10},
  };
  return ranks;
}

// The package of a path relative to the top of the tree.
std::string PackageOf(const fs::path& relative) {
  auto it = relative.begin();
  const std::string top = (it++)->string();
  if (top == "scanner_main") return top;
  const fs::path second = *it;
  return ++it == relative.end() ? "qz_scanner" : second.string();
}

using Graph = std::map<std::pair<std::string, std::string>, int>;

Graph ImportGraph() {
  Graph graph;
  const fs::path root(QZ_SOURCE_DIR);
  const std::regex include(R"re(^\s*#\s*include\s+"(qz_scanner/[^"]+)")re");
  for (const char* top : {"qz_scanner", "scanner_main"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path& path = entry.path();
      if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) continue;
      const std::string from = PackageOf(fs::relative(path, root));
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const std::string to = PackageOf(fs::path(m[1].str()));
        if (to != from) ++graph[{from, to}];
      }
    }
  }
  return graph;
}

TEST(PackageOrder, NoPackageImportsFromAbove) {
  const Graph graph = ImportGraph();
  ASSERT_FALSE(graph.empty());
  std::ostringstream drawn;
  for (const auto& [edge, count] : graph) drawn << "  " << edge.first << " -> " << edge.second << " (" << count << ")\n";
  std::cout << "package imports (arrows, with the number of include lines):\n" << drawn.str();
  for (const auto& [edge, count] : graph) {
    const auto from = Ranks().find(edge.first), to = Ranks().find(edge.second);
    ASSERT_NE(from, Ranks().end()) << "a package the order does not name: " << edge.first;
    ASSERT_NE(to, Ranks().end()) << "a package the order does not name: " << edge.second;
    EXPECT_LT(to->second, from->second) << edge.first << " imports from " << edge.second << ", which is not below it";
  }
}

}  // namespace
