// Which single-sign-on users are administrators, from the claims alone.

#include "authn/roles.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

namespace zanto::authn {
namespace {

namespace bj = boost::json;

// The configs differ only in the admins block and the groups claim name; an empty groupsClaim
// leaves the claim named groups in use.
config::OIDCConfig withAdmins(std::optional<config::OIDCAdmins> admins,
                              std::string groupsClaim = "") {
  config::OIDCConfig c;
  c.Issuer = "https://idp.example";
  c.Audience = "zanto";
  c.Admins = std::move(admins);
  c.GroupsClaim = std::move(groupsClaim);
  return c;
}

// No admins block, or an empty one, makes nobody an admin, and AllUsers makes everyone one. Emails
// match without regard to case, but only when email_verified is absent or true; "false" as text
// also refuses. Subjects match exactly and ignore email_verified. Groups match from a list or a
// single string, and non-string items are skipped. A custom claim replaces groups entirely.
TEST(Roles, AdminsMatchEmailsSubjectsAndGroups) {
  config::OIDCAdmins lists;
  lists.Emails = {"Ops@Example.com"};
  lists.Subjects = {"sub-root"};
  // Groups are compared as plain text, so an ID-shaped entry is listed just like a name.
  lists.Groups = {"zanto-admins", "0f3c2a9e-1111-2222-3333-444455556666"};
  config::OIDCAdmins everyone;
  everyone.AllUsers = true;

  struct Case {
    std::string name;
    config::OIDCConfig cfg;
    std::string claims;
    bool admin;
  } cases[] = {
      {"no admins block", withAdmins(std::nullopt),
       R"({"sub":"sub-root","email":"ops@example.com","groups":["zanto-admins"]})", false},
      {"empty admins block", withAdmins(config::OIDCAdmins{}), R"({"sub":"x"})", false},
      {"all users", withAdmins(everyone), R"({"sub":"anyone"})", true},
      {"nobody listed", withAdmins(lists), R"({"sub":"jane","email":"jane@example.com"})", false},
      {"email in another case", withAdmins(lists), R"({"sub":"a","email":"ops@EXAMPLE.com"})",
       true},
      {"email verified", withAdmins(lists),
       R"({"sub":"a","email":"ops@example.com","email_verified":true})", true},
      {"email said unverified", withAdmins(lists),
       R"({"sub":"a","email":"ops@example.com","email_verified":false})", false},
      {"email said unverified as text", withAdmins(lists),
       R"({"sub":"a","email":"ops@example.com","email_verified":"false"})", false},
      {"email not a text", withAdmins(lists), R"({"sub":"a","email":["ops@example.com"]})", false},
      {"subject", withAdmins(lists), R"({"sub":"sub-root"})", true},
      {"subject differs in case", withAdmins(lists), R"({"sub":"SUB-ROOT"})", false},
      {"subject despite unverified email", withAdmins(lists),
       R"({"sub":"sub-root","email":"x@y","email_verified":false})", true},
      {"group in a list", withAdmins(lists), R"({"sub":"a","groups":["staff","zanto-admins"]})",
       true},
      {"group as one text", withAdmins(lists), R"({"sub":"a","groups":"zanto-admins"})", true},
      {"group object ID", withAdmins(lists),
       R"({"sub":"a","groups":["0f3c2a9e-1111-2222-3333-444455556666"]})", true},
      {"other groups", withAdmins(lists), R"({"sub":"a","groups":["staff",7,null]})", false},
      {"groups not texts", withAdmins(lists), R"({"sub":"a","groups":{"zanto-admins":true}})",
       false},
      {"custom claim", withAdmins(lists, "roles"), R"({"sub":"a","roles":["zanto-admins"]})", true},
      {"custom claim set, default ignored", withAdmins(lists, "roles"),
       R"({"sub":"a","groups":["zanto-admins"]})", false},
  };
  for (const auto& c : cases) {
    // as_object throws unless the text is a JSON object, which every case's claims are.
    auto claims = bj::parse(c.claims).as_object();
    // The case name is printed on a mismatch, because the expected value alone would not say which
    // case failed.
    EXPECT_EQ(IsOIDCAdmin(c.cfg, claims), c.admin) << c.name;
  }
}

}  // namespace
}  // namespace zanto::authn
