// The admin routes every verified caller may use: /me tells who they are
// and whether they are an administrator; /me/keys gives a single-sign-on user
// a key on their own personal consumer.
//
// A personal consumer belongs to one person (issuer and subject). Its ID
// comes from the user name, so two people whose names map to the same ID
// get different IDs (the later one with a suffix derived from its subject),
// and a person keeps finding their own consumer when their name changes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "json/json.hpp"
#include "keys/keys.hpp"
#include "admin/admin.hpp"
#include "store/on_store.hpp"
#include "admin/outcome.hpp"
#include "dialects/respond.hpp"

namespace zanto::admin {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPersonalKeyLabel = "cli-login";
using namespace outcome;

// Code points whose lower case is an ASCII letter (KELVIN SIGN, LATIN
// CAPITAL LETTER I WITH DOT ABOVE); every other non-ASCII character stays
// non-ASCII when lower-cased and becomes a hyphen below.
char asciiLower(int32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if (cp < 0x80 && cp >= 0) return static_cast<char>(cp);
  if (cp == 0x212A) return 'k';
  if (cp == 0x130) return 'i';
  return 0;
}

// A user name as the identifier part of a personal consumer: lower case,
// a–z 0–9 - . _ kept, every other character one hyphen, no hyphen at either
// end, "user" when nothing is left, at most 80 bytes.
std::string sanitizeConsumerID(std::string_view name) {
  std::string_view s = trimSpace(name);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    i += len;
    char c = asciiLower(cp);
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    out.push_back(keep ? c : '-');
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "user";
  size_t last = out.find_last_not_of('-');
  out = out.substr(first, last - first + 1);
  if (out.size() > 80) out.resize(80);
  return out;
}

struct Person {
  std::string name;  // the user name the ID is made from
  std::string issuer, subject;
};

// The IDs a person's consumer may have, in the order they are tried: the
// plain one, then with ever longer pieces of the subject's digest, so two
// people never compete for the same sequence beyond its first entry.
std::vector<std::string> candidateIDs(const Person& p) {
  std::string base = "oidc-" + sanitizeConsumerID(p.name);
  std::string digest = keys::HashKey(p.issuer + '\n' + p.subject);
  std::vector<std::string> out{base};
  for (size_t n : {4, 8, 16, 64}) out.push_back(base + "-" + digest.substr(0, n));
  return out;
}

// The person's consumer: the one they own; else the first candidate ID that
// is free (created for them) or has no owner yet (a consumer made before
// owners were recorded, or by an administrator for them: they claim it).
// `created` tells whether it was made here.
Outcome<std::string> personalConsumer(store::Store& st, const Person& p, bool& created) {
  created = false;
  auto owned = [&]() -> Outcome<std::optional<std::string>> {
    auto found = st.FindConsumerByOwner(p.issuer, p.subject);
    if (!found) return refuse(found.error(), 500);
    if (!*found) return std::optional<std::string>();
    return std::optional<std::string>((*found)->ID);
  };
  auto mine = owned();
  if (!mine) return std::unexpected(mine.error());
  if (*mine) return **mine;
  for (const auto& id : candidateIDs(p)) {
    auto existing = st.GetConsumer(id);
    // Only a missing consumer leaves the ID free; a failed read decides nothing.
    if (!existing && existing.error().code != ErrorCode::NotFound)
      return refuse(existing.error(), 500);
    if (!existing) {
      store::Consumer c{id, p.name, "human", "", true, now(), p.issuer, p.subject};
      if (auto made = st.CreateConsumer(c); made) {
        created = true;
        return id;
      }
      // A concurrent sign-in of the same person made theirs first, or
      // someone else took this ID meanwhile.
      mine = owned();
      if (!mine) return std::unexpected(mine.error());
      if (*mine) return **mine;
      existing = st.GetConsumer(id);
      if (!existing) return refuse(500, "creating consumer " + quote(id) + ": ID unavailable");
    }
    if (existing->OwnerSubject.empty()) {
      auto claimed = st.ClaimConsumer(id, p.issuer, p.subject);
      if (!claimed) return refuse(claimed.error(), 500);
      if (*claimed) return id;
      mine = owned();
      if (!mine) return std::unexpected(mine.error());
      if (*mine) return **mine;
      continue;
    }
    if (existing->OwnerIssuer == p.issuer && existing->OwnerSubject == p.subject) return id;
  }
  return refuse(500, "no free personal consumer ID for " + quote(p.name));
}

struct PersonalKey {
  std::string consumerID;
  std::string key;
};

// Finds or creates the person's consumer and gives it a new key. A consumer
// made here for a key that could not be stored is removed again, unless a
// concurrent call has given it a key meanwhile.
Outcome<PersonalKey> issuePersonalKey(store::Store& st, const Person& p,
                                      const Result<std::string>& key) {
  bool created = false;
  auto id = personalConsumer(st, p, created);
  if (!id) return std::unexpected(id.error());
  auto undo = [&] {
    if (!created) return;
    auto held = st.ListConsumerKeys(*id);
    if (held && !held->empty()) return;
    if (auto gone = st.DeleteConsumer(*id); !gone)
      log::warn("personal consumer left without a key",
                {{"consumer_id", *id}, {"error", gone.error().message}});
  };
  if (!key) {
    undo();
    return refuse(key.error(), 500);
  }
  if (auto stored = st.CreateConsumerKey(*id, std::string(kPersonalKeyLabel), keys::HashKey(*key));
      !stored) {
    undo();
    return refuse(stored.error(), 500);
  }
  return PersonalKey{*id, *key};
}

asio::awaitable<void> issueMyKey(AdminDeps d, http::Exchange& ex) {
  // Admin keys authenticate as "admin"; a personal key needs a person.
  const auto& ctx = ex.context();
  std::string user = ctx.adminUser;
  if (user.empty() || user == "admin" || ctx.caller.kind != "oidc") {
    co_await writeJSONError(ex, 403,
                            "OIDC login required to issue a personal consumer key (admin API keys "
                            "cannot use /me/keys)");
    co_return;
  }
  // The subject is what makes the consumer this person's own.
  if (ctx.caller.subject.empty()) {
    co_await writeJSONError(ex, 403,
                            "the sign-in token has no subject (\"sub\"); a personal consumer key "
                            "needs one");
    co_return;
  }
  Person person{user, ctx.caller.issuer, ctx.caller.subject};
  Result<std::string> key = keys::GenerateKey(kKeyPrefix);
  auto issue = [&] {
    CatalogueChange change(d);
    return issuePersonalKey(d.store, person, key);
  };
  auto issued = co_await onStore(d.storePool, issue);
  if (!issued) {
    co_await writeJSONError(ex, issued.error().status, std::move(issued.error().message));
    co_return;
  }
  json::Writer w;
  w.beginObject();
  w.key("consumer_id").string(issued->consumerID);
  w.key("key").string(issued->key);
  w.key("label").string(kPersonalKeyLabel);
  w.endObject();
  co_await writeJSONText(ex, 201, w.take());
}

// Keys in ascending order; what does not apply to the caller is left out.
asio::awaitable<void> whoAmI(AdminDeps, http::Exchange& ex) {
  const auto& ctx = ex.context();
  const auto& c = ctx.caller;
  json::Writer w;
  w.beginObject();
  w.key("admin").boolean(c.admin);
  if (!c.email.empty()) w.key("email").string(c.email);
  if (!c.issuer.empty()) w.key("issuer").string(c.issuer);
  w.key("kind").string(c.kind);
  if (!ctx.adminUser.empty()) w.key("name").string(ctx.adminUser);
  if (!c.subject.empty()) w.key("subject").string(c.subject);
  w.endObject();
  co_await writeJSONText(ex, 200, w.take());
}

}  // namespace

void registerMeRoutes(http::Router& r, const AdminDeps& d) {
  r.handle("GET /admin/v1/me", [d](http::Exchange& ex) { return whoAmI(d, ex); });
  r.handle("POST /admin/v1/me/keys", [d](http::Exchange& ex) { return issueMyKey(d, ex); });
}

}  // namespace zanto::admin
