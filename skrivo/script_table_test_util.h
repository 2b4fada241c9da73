// Test fixture for families of script functions: runs a table of script expressions in one
// run and compares each one's JSON text (or "throws: <message>") with the expected one.
#pragma once

#include <string>
#include <vector>

#include "skrivo/script_test_fixture.h"

namespace skrivo::testing {

struct ExprCase {
  std::string expr;  // a script expression
  std::string want;  // its JSON text, or "throws: <message>"
};

class ScriptTableTest : public ScriptTest {
 protected:
  // Checks a table of cases in one run, after prelude.
  void ExpectTable(const std::vector<ExprCase>& cases, const std::string& prelude = "") {
    std::string source = prelude + "\n";
    for (const ExprCase& c : cases) {
      source += "try { var v = (" + c.expr + "); Out(v === undefined ? 'undefined' : JSON.stringify(v)); }" +
                " catch (e) { Out('throws: ' + (e && e.message)); }\n";
    }
    {
      std::lock_guard lock(out_mu_);
      out_.clear();
    }
    auto status = Run(source);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    std::vector<std::string> got = Outs();
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].expr;
  }

  // The lines whose "fn" is fn.
  std::vector<nlohmann::json> LinesOf(std::string_view fn) {
    std::vector<nlohmann::json> out;
    for (auto& l : Lines()) {
      if (l.value("fn", "") == fn) out.push_back(l);
    }
    return out;
  }
  static std::string ErrorText(const base::Status& s) { return s ? "" : s.error().message(); }
};

}  // namespace skrivo::testing
