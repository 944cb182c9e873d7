// The worked set-up in docs/admin-api.md, run as written against the real
// binary and a scripted upstream, so the document cannot drift from what the
// gateway does.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/files.hpp"
#include "support/gateway.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zanto::testing {
namespace {

namespace bj = boost::json;

struct Answer {
  std::string lang;  // "json" or "text"
  std::string text;
};

struct Step {
  int line = 0;  // of the block's opening fence, for messages
  std::string script;
  std::optional<Answer> answer;
};

// The fenced block that opens at lines[i] (which must be "```<lang>");
// advances i past its closing fence.
std::optional<std::string> fencedBlock(const std::vector<std::string>& lines, size_t& i,
                                       const std::string& lang) {
  if (i >= lines.size() || lines[i] != "```" + lang) return std::nullopt;
  std::string body;
  for (++i; i < lines.size() && lines[i] != "```"; ++i) body += lines[i] + "\n";
  if (i == lines.size()) return std::nullopt;
  ++i;
  return body;
}

// Every ```sh block after a "worked-example" marker line, each with the
// ```json or ```text block after the next "answer" marker, if that comes
// before the next step.
std::vector<Step> workedExample(const std::string& doc, std::string& problem) {
  std::vector<std::string> lines;
  std::istringstream in(doc);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::vector<Step> steps;
  for (size_t i = 0; i < lines.size();) {
    if (lines[i] == "<!-- worked-example -->") {
      Step s;
      s.line = static_cast<int>(i) + 2;
      ++i;
      auto body = fencedBlock(lines, i, "sh");
      if (!body) {
        problem = "line " + std::to_string(s.line) + ": no ```sh block after the marker";
        return {};
      }
      s.script = *body;
      steps.push_back(std::move(s));
    } else if (lines[i] == "<!-- answer -->") {
      int at = static_cast<int>(i) + 2;
      ++i;
      std::optional<std::string> body;
      std::string lang;
      for (std::string l : {"json", "text"}) {
        if ((body = fencedBlock(lines, i, l))) {
          lang = l;
          break;
        }
      }
      if (!body || steps.empty() || steps.back().answer) {
        problem = "line " + std::to_string(at) + ": an answer marker without its step or block";
        return {};
      }
      steps.back().answer = Answer{lang, *body};
    } else {
      ++i;
    }
  }
  return steps;
}

// Expected against actual: the text "…" stands for any one scalar value;
// objects must have the same keys, arrays the same length.
bool matches(const bj::value& want, const bj::value& got, const std::string& at, std::string& why) {
  if (want.is_string() && want.get_string() == "…") {
    if (got.is_object() || got.is_array() || got.is_null()) {
      why = at + ": expected a value, got " + bj::serialize(got);
      return false;
    }
    return true;
  }
  if (want.is_object() && got.is_object()) {
    const auto &w = want.get_object(), &g = got.get_object();
    for (const auto& [k, v] : g)
      if (!w.contains(k)) {
        why = at + "." + std::string(k) + ": not in the document";
        return false;
      }
    for (const auto& [k, v] : w) {
      const bj::value* gv = g.if_contains(k);
      if (!gv) {
        why = at + "." + std::string(k) + ": missing from the answer";
        return false;
      }
      if (!matches(v, *gv, at + "." + std::string(k), why)) return false;
    }
    return true;
  }
  if (want.is_array() && got.is_array()) {
    const auto &w = want.get_array(), &g = got.get_array();
    if (w.size() != g.size()) {
      why = at + ": " + std::to_string(g.size()) + " entries, the document shows " +
            std::to_string(w.size());
      return false;
    }
    for (size_t i = 0; i < w.size(); ++i)
      if (!matches(w[i], g[i], at + "[" + std::to_string(i) + "]", why)) return false;
    return true;
  }
  if (want != got) {
    why = at + ": the document shows " + bj::serialize(want) + ", the gateway answered " +
          bj::serialize(got);
    return false;
  }
  return true;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.erase(0, 1);
  return s;
}

TEST(Docs, AdminApiWorkedExampleRunsAgainstTheGateway) {
  std::string problem;
  auto steps =
      workedExample(readFile(std::string(ZANTO_SOURCE_DIR) + "/docs/admin-api.md"), problem);
  ASSERT_TRUE(problem.empty()) << problem;
  ASSERT_FALSE(steps.empty()) << "docs/admin-api.md has no worked-example blocks";

  FakeUpstream upstream;
  auto gw = Gateway::Start("sqlite");
  ASSERT_TRUE(gw);

  // One shell for all steps, as a reader pastes them into one terminal; each
  // step's output goes to its own file, and the step reached is noted first.
  TempDir dir;
  std::string script = "set -euo pipefail\n";
  for (size_t n = 0; n < steps.size(); ++n) {
    std::string out = dir.file("out." + std::to_string(n));
    script += "echo " + std::to_string(n) + " > '" + dir.file("reached") + "'\n{\n" +
              steps[n].script + "} > '" + out + "'\n";
  }
  script += "echo done > '" + dir.file("reached") + "'\n";
  std::string scriptPath = dir.write("worked-example.sh", script);

  std::string binDir(ZANTO_BINARY);
  binDir = binDir.substr(0, binDir.rfind('/'));
  const char* path = std::getenv("PATH");
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"GATEWAY", gw->url()},
              {"CONFIG", gw->backend().configPath},
              {"UPSTREAM_URL", upstream.baseURL()},
              {"UPSTREAM_KEY", "sk-docs-primary-key-1234"},
              {"BACKUP_KEY", "sk-docs-backup-key-5678"},
              {"PATH", binDir + ":" + (path ? path : "/usr/bin:/bin")}};
  opts.unsetEnv = {"ADMIN_KEY"};
  auto run = runProcess({"/bin/bash", scriptPath}, opts);

  std::string reached = trimmed(readFile(dir.file("reached")));
  if (run.status != 0) {
    int n = reached.empty() || reached == "done" ? -1 : std::stoi(reached);
    FAIL() << "the worked example stopped in the block at docs/admin-api.md line "
           << (n >= 0 ? steps[n].line : 0) << " (status " << run.status << ")\nstderr:\n"
           << run.err << "\nits output:\n"
           << (n >= 0 ? readFile(dir.file("out." + std::to_string(n))) : "");
  }
  ASSERT_EQ(reached, "done");

  for (size_t n = 0; n < steps.size(); ++n) {
    if (!steps[n].answer) continue;
    SCOPED_TRACE("block at docs/admin-api.md line " + std::to_string(steps[n].line));
    std::string got = readFile(dir.file("out." + std::to_string(n)));
    const Answer& want = *steps[n].answer;
    if (want.lang == "text") {
      EXPECT_EQ(trimmed(got), trimmed(want.text));
      continue;
    }
    boost::system::error_code ec;
    bj::value wantJSON = bj::parse(want.text, ec);
    ASSERT_FALSE(ec) << "the document's answer is not JSON: " << want.text;
    bj::value gotJSON = bj::parse(got, ec);
    ASSERT_FALSE(ec) << "the step did not print one JSON value: " << got;
    std::string why;
    EXPECT_TRUE(matches(wantJSON, gotJSON, "answer", why)) << why << "\nfull answer: " << got;
  }

  // The chat went to the provider with the project's credential, under the
  // provider's own model name.
  bool chatSeen = false;
  for (const auto& r : upstream.requests()) {
    if (r.path() != "/v1/chat/completions") continue;
    chatSeen = true;
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-docs-primary-key-1234");
    EXPECT_NE(r.body.find("\"gpt-4o\""), std::string::npos) << r.body;
  }
  EXPECT_TRUE(chatSeen);
}

}  // namespace
}  // namespace zanto::testing
