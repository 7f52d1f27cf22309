// The operation table against the page library: browser/paxlet.js and its
// declarations browser/paxlet.d.ts must offer the table's operations, in its
// order, with its parameters and results, so neither can drift from what the
// host and the plug-in serve.
#include <gtest/gtest.h>
#include <strings.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Operations.h"

namespace {

// One operation as a source declares it: its name, one letter per
// parameter ('S' string, 'B' boolean) and, where the source says, the
// result's letter.
struct Declared {
  std::string name;
  std::string params;
  char result = '?';
};

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(PAXLET_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Declared> FromTable() {
  std::vector<Declared> ops;
  for (const Operation& op : Operations())
    ops.push_back({op.pszName, op.pszParams, op.result == ResultKind::Bool ? 'B' : 'S'});
  return ops;
}

// paxlet.js: `Name: command("Name", count),` in the frozen object. The
// library knows counts only, so the kinds are left out of the comparison.
std::vector<Declared> FromLibrary() {
  const std::string text = ReadSource("browser/paxlet.js");
  const std::regex entry(R"re((\w+): command\("(\w+)", (\d+)\))re");
  std::vector<Declared> ops;
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
    EXPECT_EQ((*it)[1], (*it)[2]) << "the function is named as the command it sends";
    ops.push_back({(*it)[2], std::string(std::stoul((*it)[3]), '?')});
  }
  return ops;
}

// paxlet.d.ts: the methods of `interface Paxlet` whose parameters are all
// strings or booleans (or the file's names for them) and whose promise gives
// one of the two; the helpers (probe, isInstalled, call, hex) take numbers or
// give other types.
std::vector<Declared> FromDeclarations() {
  const std::string text = ReadSource("browser/paxlet.d.ts");
  const size_t nBegin = text.find("export interface Paxlet {");
  EXPECT_NE(std::string::npos, nBegin);
  const std::string body = text.substr(nBegin, text.find("\n}", nBegin) - nBegin);
  const std::regex method(R"re(\n\s*(\w+)\(([^)]*)\): Promise<(string|boolean)>;)re");
  const std::regex param(R"re(^\s*\w+: (\w+)\s*$)re");
  // Plain types and the file's names for them (CertInfoType is a string).
  std::map<std::string, char> kinds = {{"string", 'S'}, {"boolean", 'B'}};
  const std::regex alias(R"re(export type (\w+) = (string|boolean);)re");
  for (std::sregex_iterator it(text.begin(), text.end(), alias), end; it != end; ++it)
    kinds[(*it)[1]] = (*it)[2] == "boolean" ? 'B' : 'S';
  std::vector<Declared> ops;
  for (std::sregex_iterator it(body.begin(), body.end(), method), end; it != end; ++it) {
    Declared op{(*it)[1], "", (*it)[3] == "boolean" ? 'B' : 'S'};
    std::stringstream list((*it)[2]);
    bool bPlain = true;
    for (std::string item; std::getline(list, item, ',');) {
      std::smatch kind;
      if (!std::regex_match(item, kind, param) || !kinds.count(kind[1])) bPlain = false;
      else op.params += kinds[kind[1]];
    }
    if (bPlain) ops.push_back(op);
  }
  return ops;
}

TEST(OperationTable, PageLibraryOffersTheTableInOrder) {
  const std::vector<Declared> table = FromTable();
  const std::vector<Declared> library = FromLibrary();
  const std::vector<Declared> declarations = FromDeclarations();
  ASSERT_FALSE(table.empty());
  ASSERT_EQ(table.size(), library.size()) << "paxlet.js";
  ASSERT_EQ(table.size(), declarations.size()) << "paxlet.d.ts";
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, library[i].name) << "paxlet.js, operation " << i;
    EXPECT_EQ(table[i].params.size(), library[i].params.size()) << table[i].name << " in paxlet.js";
    EXPECT_EQ(table[i].name, declarations[i].name) << "paxlet.d.ts, operation " << i;
    EXPECT_EQ(table[i].params, declarations[i].params) << table[i].name << " in paxlet.d.ts";
    EXPECT_EQ(table[i].result, declarations[i].result) << table[i].name << " in paxlet.d.ts";
  }
}

// What the adapters rely on: names the host can tell apart without case,
// parameters they have room for and can read, secrets among the
// parameters, and the handler names readers search for.
TEST(OperationTable, RowsAreWhatTheAdaptersCanServe) {
  std::set<std::string> lowerNames;
  for (const Operation& op : Operations()) {
    const std::string name = op.pszName;
    std::string lower;
    for (char c : name) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(lowerNames.insert(lower).second) << name << ": the host could not tell it from another";
    EXPECT_LE(op.ParamCount(), kMaxOperationParams) << name;
    EXPECT_EQ(std::string::npos, std::string(op.pszParams).find_first_not_of("SB")) << name;
    EXPECT_EQ(0u, op.secretParams >> op.ParamCount()) << name << ": a secret beyond the parameters";
    for (size_t i = 0; i < op.ParamCount(); ++i)
      EXPECT_FALSE(op.IsSecretParam(i) && op.pszParams[i] == 'B') << name << ": a secret boolean";
    EXPECT_EQ("nm" + name, op.pszHostHandler);
    EXPECT_EQ("np" + name, op.pszPluginHandler);
    EXPECT_NE(nullptr, op.pszAnswerName) << name;
    EXPECT_NE(nullptr, op.pfnCall) << name;
    EXPECT_EQ(&op, FindOperation(op.pszName));
    EXPECT_EQ(&op, FindOperationIgnoringCase(lower.c_str()));
  }
  EXPECT_EQ(nullptr, FindOperation("selectsigncert"));
  EXPECT_EQ(nullptr, FindOperationIgnoringCase("Nope"));
  EXPECT_EQ(nullptr, FindOperationIgnoringCase(nullptr));
}

}  // namespace
