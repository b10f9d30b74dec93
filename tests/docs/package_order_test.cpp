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
//
// The build gives a package the headers of the packages it links and no others (see
// cmake/QzPackage.cmake), so an include of a package that is not linked at all fails to
// compile. This test asks more: every arrow of a package is a dependency it declares itself
// (its DEPS in qz_package, as the build recorded them), not one it gets through another
// package, and no declared dependency points up the order.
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
#include <vector>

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

// A package as qz_package recorded it: its target and the targets it declares in DEPS.
struct Declared {
  std::string target;
  std::set<std::string> deps;
};

// Package name -> what the build's qz_package calls recorded ("<folder>|<target>|<a,b,c>").
std::map<std::string, Declared> DeclaredPackages() {
  std::map<std::string, Declared> packages;
  std::ifstream in(QZ_PACKAGES_FILE);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const size_t bar1 = line.find('|'), bar2 = line.find('|', bar1 + 1);
    if (bar1 == std::string::npos || bar2 == std::string::npos) {
      ADD_FAILURE() << "not a package line: " << line;
      continue;
    }
    Declared& p = packages[PackageOf(fs::path(line.substr(0, bar1)) / "x.h")];
    p.target = line.substr(bar1 + 1, bar2 - bar1 - 1);
    std::istringstream deps(line.substr(bar2 + 1));
    for (std::string dep; std::getline(deps, dep, ',');) p.deps.insert(dep);
  }
  return packages;
}

TEST(PackageOrder, EveryImportIsADeclaredDependency) {
  const std::map<std::string, Declared> declared = DeclaredPackages();
  ASSERT_FALSE(declared.empty()) << QZ_PACKAGES_FILE;
  std::map<std::string, std::string> packageOfTarget;
  for (const auto& [name, p] : declared) {
    EXPECT_TRUE(Ranks().contains(name)) << "a package the order does not name: " << name;
    packageOfTarget[p.target] = name;
  }
  for (const auto& [edge, count] : ImportGraph()) {
    const auto from = declared.find(edge.first), to = declared.find(edge.second);
    if (from == declared.end()) continue;  // scanner_main: the program, not a package
    ASSERT_NE(to, declared.end()) << edge.first << " imports from " << edge.second << ", which is no package";
    EXPECT_TRUE(from->second.deps.contains(to->second.target))
        << edge.first << " includes headers of " << edge.second << " (" << count << " lines) but does not name "
        << to->second.target << " in its DEPS";
  }
  for (const auto& [name, p] : declared) {
    for (const std::string& dep : p.deps) {
      const auto it = packageOfTarget.find(dep);
      if (it == packageOfTarget.end() || !Ranks().contains(name) || !Ranks().contains(it->second)) continue;
      EXPECT_LT(Ranks().at(it->second), Ranks().at(name))
          << name << " declares " << dep << ", which is not below it";
    }
  }
}

}  // namespace
