// Test fixture for families of script functions: runs many script expressions in one run and
// hands back each one's JSON text (or "throws: <message>"), with the run's log lines.
#pragma once

#include <string>
#include <vector>

#include "skrivo/engine_test_util.h"

namespace skrivo::testing {

struct ExprCase {
  std::string expr;  // a script expression
  std::string want;  // its JSON text, or "throws: <message>"
};

class ScriptTableTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine_.AddExtension([this](internal::Runtime& rt) {
      rt.SetGlobal("note", internal::HostValue::Function([this](internal::Args& a) {
                     notes_.push_back(a.Text(0));
                     return internal::HostValue();
                   }));
    });
  }

  // The JSON text of each expression's value, evaluated in order in one run after prelude.
  std::vector<std::string> Eval(const std::vector<std::string>& exprs, const std::string& prelude = "") {
    std::string source = prelude + "\n";
    for (const std::string& e : exprs) {
      source += "try { var v = (" + e + "); note(v === undefined ? 'undefined' : JSON.stringify(v)); }" +
                " catch (e) { note('throws: ' + (e && e.message)); }\n";
    }
    notes_.clear();
    auto status = Run(source);
    EXPECT_TRUE(status.has_value()) << ErrorText(status);
    return notes_;
  }

  // Checks a table of cases in one run.
  void ExpectTable(const std::vector<ExprCase>& cases, const std::string& prelude = "") {
    std::vector<std::string> exprs;
    for (const ExprCase& c : cases) exprs.push_back(c.expr);
    std::vector<std::string> got = Eval(exprs, prelude);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].expr;
  }

  std::vector<std::string> notes_;
};

}  // namespace skrivo::testing
