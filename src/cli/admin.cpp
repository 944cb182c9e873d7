// Administrative commands: each opens the store named in the configuration,
// makes one change, prints one line and exits.

#include <iostream>
#include <limits>

#include "cli/flags.hpp"
#include "cli/limits.hpp"
#include "cli/runtime.hpp"
#include "common/defaults.hpp"
#include "common/strings.hpp"
#include "keys/keys.hpp"

namespace zanto::cli {
namespace {

using Args = std::vector<std::string>;

Args tail(const Args& args, size_t from) {
  return from >= args.size() ? Args{} : Args(args.begin() + static_cast<long>(from), args.end());
}

std::string* configFlag(FlagSet& fs) {
  return fs.String("config", kDefaultConfigPath, "path to config file");
}

std::string defaultBaseModelForKind(std::string_view kind) {
  std::string k = toLowerASCII(kind);
  if (k == "openai") return "gpt-4o-mini";
  if (k == "google") return "gemini-2.0-flash";
  if (k == "deepseek") return "deepseek-chat";
  if (k == "moonshot") return "moonshot-v1-8k";
  if (k == "qwen") return "qwen-plus";
  if (k == "zhipu") return "glm-4-flash";
  if (k == "anthropic") return "claude-3-5-sonnet-20241022";
  if (k == "anthropic_messages" || k == "anthropic_compatible") return "claude-sonnet-4-5-20250929";
  return "default";
}

template <class T>
T orDie(Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}

void orDie(const Status& s) {
  if (!s) die(s.error());
}

int providerAdd(const Args& args) {
  FlagSet fs("provider add");
  auto cfg = configFlag(fs);
  auto name = fs.String("name", "", "provider display name");
  auto kind =
      fs.String("kind", "openai",
                "provider kind: openai, google, deepseek, moonshot, qwen, zhipu, anthropic, "
                "huawei, openai_compatible, anthropic_messages, anthropic_compatible");
  auto baseURL = fs.String("base-url", "", "base URL when required / override");
  auto apiKey = fs.String("api-key", "", "upstream provider API key");
  auto model = fs.String("model", "", "base model id for clients (required)");
  auto upstream = fs.String("upstream", "", "upstream model id (defaults to --model)");
  fs.ParseOrExit(args);
  if (name->empty() || apiKey->empty()) usageExit("--name and --api-key are required\n");

  if (model->empty()) *model = defaultBaseModelForKind(*kind);
  if (upstream->empty()) *upstream = *model;
  orDie(store::ValidateFields({{"--name", *name, store::FieldRule::Name},
                               {"--model", *model, store::FieldRule::ID},
                               {"--upstream", *upstream, store::FieldRule::Name}}));
  auto rt = openRuntime(*cfg, true);
  std::string id = slugID(*name);
  // The provider, its key and its default credential are stored together or
  // not at all; the key is sealed before anything is written.
  auto sealed = orDie(rt.vault->Encrypt(*apiKey));
  store::Provider p{id, *name, *kind, *baseURL, now()};
  orDie(rt.store->CreateProviderWithSecret(p, sealed.ciphertext, sealed.nonce, sealed.keyVersion,
                                           store::Last4OfKey(*apiKey)));
  // The provider stays when its base model fails (the operator may only need
  // "model enable"); the message is the store's.
  store::Model m{*model, id, *upstream, "", true, 3, now()};
  if (auto st = rt.store->CreateModel(m); !st) die(st.error().message);
  std::cout << "provider " << quote(*name) << " created (id=" << id << ") with base model "
            << quote(*model) << " \u2192 " << quote(*upstream) << "\n";
  rt.close();
  return 0;
}

int providerCredentialAdd(const Args& args) {
  FlagSet fs("provider credential add");
  auto cfg = configFlag(fs);
  auto provider = fs.String("provider", "", "provider id");
  auto label = fs.String("label", "credential", "credential label");
  auto priority = fs.Int("priority", 100, "failover priority (lower = tried first)",
                         std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  auto apiKey = fs.String("api-key", "", "upstream provider API key");
  fs.ParseOrExit(args);
  if (provider->empty() || apiKey->empty()) usageExit("--provider and --api-key are required\n");
  orDie(store::ValidateFields({{"--label", *label, store::FieldRule::Name}}));

  auto rt = openRuntime(*cfg, true);
  orDie(rt.store->GetProvider(*provider));
  Time t = now();
  std::string id = *provider + "-" + slugID(*label) + "-" + std::to_string(unixNanos(t));
  auto sealed = orDie(rt.vault->Encrypt(*apiKey));
  store::ProviderCredential c;
  c.ID = id;
  c.ProviderID = *provider;
  c.Label = *label;
  c.Last4 = store::Last4OfKey(*apiKey);
  c.Enabled = true;
  c.Priority = static_cast<int>(*priority);
  c.CreatedAt = t;
  c.UpdatedAt = t;
  orDie(rt.store->AddProviderCredential(c, sealed.ciphertext, sealed.nonce, sealed.keyVersion));
  std::cout << "credential " << quote(id) << " added for provider " << quote(*provider) << "\n";
  rt.close();
  return 0;
}

int modelEnable(const Args& args) {
  FlagSet fs("model enable");
  auto cfg = configFlag(fs);
  auto id = fs.String("id", "", "model id exposed to consumers");
  auto provider = fs.String("provider", "", "provider id");
  auto upstream = fs.String("upstream", "", "upstream model id");
  auto display = fs.String("display-name", "", "optional display name");
  auto failover = fs.Int("failover", kDefaultFailoverAttempts,
                         "max credential failover attempts for this model",
                         std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  fs.ParseOrExit(args);
  if (id->empty() || provider->empty() || upstream->empty())
    usageExit("--id, --provider and --upstream are required\n");
  orDie(store::ValidateFields({{"--id", *id, store::FieldRule::ID},
                               {"--upstream", *upstream, store::FieldRule::Name},
                               {"--display-name", *display, store::FieldRule::Name}}));

  auto rt = openRuntime(*cfg, false);
  store::Model m{*id, *provider, *upstream, *display, true, static_cast<int>(*failover), now()};
  orDie(rt.store->CreateModel(m));
  std::cout << "model " << quote(*id) << " enabled\n";
  rt.close();
  return 0;
}

int consumerCreate(const Args& args) {
  FlagSet fs("consumer create");
  auto cfg = configFlag(fs);
  auto id = fs.String("id", "", "consumer id");
  auto name = fs.String("name", "", "consumer name");
  auto kind = fs.String("kind", "agent", "consumer kind (human|system|agent)");
  auto project = fs.String("project", "", "optional project id");
  fs.ParseOrExit(args);
  if (id->empty() || name->empty()) usageExit("--id and --name are required\n");
  orDie(store::ValidateFields({{"--id", *id, store::FieldRule::ID},
                               {"--name", *name, store::FieldRule::Name},
                               {"--project", *project, store::FieldRule::OptionalID}}));
  orDie(store::ValidateConsumerKind(*kind));

  auto rt = openRuntime(*cfg, false);
  store::Consumer c{*id, *name, *kind, *project, true, now()};
  orDie(rt.store->CreateConsumer(c));
  std::cout << "consumer " << quote(*id) << " created\n";
  rt.close();
  return 0;
}

int consumerQuotaSet(const Args& args) {
  FlagSet fs("consumer quota set");
  auto cfg = configFlag(fs);
  auto id = fs.String("id", "", "consumer id");
  auto maxTokens = fs.String("max-tokens", "", "monthly max tokens");
  auto maxRequests = fs.String("max-requests", "", "monthly max requests");
  auto rate = addRateFlags(fs);
  fs.ParseOrExit(args);
  // Per-minute limits alone need no monthly one.
  if (id->empty() || (maxTokens->empty() && !rate.any()))
    usageExit("--id and --max-tokens are required\n");
  std::optional<int64_t> tokens;
  std::string why;
  if (!maxTokens->empty()) {
    long long t = 0;
    if (!parseInt64(*maxTokens, 10, t, &why)) die("invalid --max-tokens: " + why);
    tokens = t;
  }
  std::optional<int64_t> requests;
  if (!maxRequests->empty()) {
    long long r = 0;
    if (!parseInt64(*maxRequests, 10, r, &why)) die("invalid --max-requests: " + why);
    requests = r;
  }

  auto rt = openRuntime(*cfg, false);
  store::RateLimits limits = parseRateFlags(rate);
  orDie(rt.store->SetQuota(store::Quota{*id, "month", tokens, requests, limits}));
  std::string shown = tokens ? " max_tokens=" + std::to_string(*tokens) : "";
  std::cout << "quota set for consumer " << quote(*id) << " ("
            << (shown + describeRateLimits(limits)).substr(1) << ")\n";
  rt.close();
  return 0;
}

int consumerKeyCreate(const Args& args) {
  FlagSet fs("consumer key create");
  auto cfg = configFlag(fs);
  auto id = fs.String("id", "", "consumer id");
  auto label = fs.String("label", "", "optional label");
  fs.ParseOrExit(args);
  if (id->empty()) usageExit("--id is required\n");
  orDie(store::ValidateFields({{"--label", *label, store::FieldRule::Name}}));

  auto rt = openRuntime(*cfg, false);
  auto key = orDie(keys::GenerateKey("zt_ai"));
  orDie(rt.store->CreateConsumerKey(*id, *label, keys::HashKey(key)));
  std::cout << "consumer key created (shown once): " << key << "\n";
  rt.close();
  return 0;
}

int adminKeyCreate(const Args& args) {
  FlagSet fs("admin key create");
  auto cfg = configFlag(fs);
  auto label = fs.String("label", "", "optional label");
  fs.ParseOrExit(args);
  orDie(store::ValidateFields({{"--label", *label, store::FieldRule::Name}}));

  auto rt = openRuntime(*cfg, false);
  auto key = orDie(keys::GenerateKey("zt_admin"));
  orDie(rt.store->CreateAdminKey(*label, keys::HashKey(key)));
  std::cout << "admin key created (shown once): " << key << "\n";
  rt.close();
  return 0;
}

int projectCreate(const Args& args) {
  FlagSet fs("project create");
  auto cfg = configFlag(fs);
  auto id = fs.String("id", "", "project id");
  auto name = fs.String("name", "", "project name");
  auto description = fs.String("description", "", "optional description");
  fs.ParseOrExit(args);
  if (id->empty() || name->empty()) usageExit("--id and --name are required\n");
  orDie(store::ValidateFields({{"--id", *id, store::FieldRule::ID},
                               {"--name", *name, store::FieldRule::Name},
                               {"--description", *description, store::FieldRule::Description}}));

  auto rt = openRuntime(*cfg, false);
  orDie(rt.store->CreateProject(store::Project{*id, *name, *description, now()}));
  std::cout << "project " << quote(*id) << " created\n";
  rt.close();
  return 0;
}

int projectCredentialAdd(const Args& args) {
  FlagSet fs("project credential add");
  auto cfg = configFlag(fs);
  auto project = fs.String("project", "", "project id");
  auto credential = fs.String("credential", "", "credential id");
  fs.ParseOrExit(args);
  if (project->empty() || credential->empty())
    usageExit("--project and --credential are required\n");

  auto rt = openRuntime(*cfg, false);
  orDie(rt.store->AddProjectCredential(*project, *credential));
  std::cout << "credential " << quote(*credential) << " linked to project " << quote(*project)
            << "\n";
  rt.close();
  return 0;
}

}  // namespace

int runProvider(const Args& args) {
  helpIfAsked(args, 0, "provider");
  if (args.empty()) usageExit("usage: zanto-ai provider add|credential ...\n");
  if (args[0] == "add") return providerAdd(tail(args, 1));
  if (args[0] == "credential") {
    helpIfAsked(args, 1, "provider credential");
    if (args.size() < 2 || args[1] != "add")
      usageExit(
          "usage: zanto-ai provider credential add --config <file> --provider <id> --api-key "
          "<key>\n");
    return providerCredentialAdd(tail(args, 2));
  }
  usageExit("unknown provider subcommand " + quote(args[0]) + "\n");
}

int runModel(const Args& args) {
  helpIfAsked(args, 0, "model");
  if (!args.empty() && args[0] == "price") return runModelPrice(tail(args, 1));
  if (args.empty() || args[0] != "enable")
    usageExit(
        "usage: zanto-ai model enable --config <file> --id <id> --provider <provider-id> "
        "--upstream "
        "<model>\n");
  return modelEnable(tail(args, 1));
}

int runConsumer(const Args& args) {
  helpIfAsked(args, 0, "consumer");
  if (args.empty()) usageExit("usage: zanto-ai consumer create|quota|key ...\n");
  if (args[0] == "create") return consumerCreate(tail(args, 1));
  if (args[0] == "budget") return runBudget("consumer", tail(args, 1));
  if (args[0] == "quota") {
    helpIfAsked(args, 1, "consumer quota");
    if (args.size() < 2 || args[1] != "set")
      usageExit("usage: zanto-ai consumer quota set --config <file> --id <id> --max-tokens <n>\n");
    return consumerQuotaSet(tail(args, 2));
  }
  if (args[0] == "key") {
    helpIfAsked(args, 1, "consumer key");
    if (args.size() < 2 || args[1] != "create")
      usageExit("usage: zanto-ai consumer key create --config <file> --id <id>\n");
    return consumerKeyCreate(tail(args, 2));
  }
  usageExit("unknown consumer subcommand " + quote(args[0]) + "\n");
}

int runProject(const Args& args) {
  helpIfAsked(args, 0, "project");
  if (args.empty()) usageExit("usage: zanto-ai project create|credential ...\n");
  if (args[0] == "create") return projectCreate(tail(args, 1));
  if (args[0] == "limits") return runProjectLimits(tail(args, 1), kDefaultConfigPath);
  if (args[0] == "budget") return runBudget("project", tail(args, 1));
  if (args[0] == "credential") {
    helpIfAsked(args, 1, "project credential");
    if (args.size() < 2 || args[1] != "add")
      usageExit(
          "usage: zanto-ai project credential add --config <file> --project <id> --credential "
          "<credential-id>\n");
    return projectCredentialAdd(tail(args, 2));
  }
  usageExit("unknown project subcommand " + quote(args[0]) + "\n");
}

int runAdmin(const Args& args) {
  helpIfAsked(args, 0, "admin");
  if (!args.empty() && args[0] == "key") helpIfAsked(args, 1, "admin key");
  if (args.size() < 2 || args[0] != "key" || args[1] != "create")
    usageExit("usage: zanto-ai admin key create --config <file>\n");
  return adminKeyCreate(tail(args, 2));
}

int runCache(const Args& args) {
  helpIfAsked(args, 0, "cache");
  if (args.empty()) usageExit("usage: zanto-ai cache purge|stats --config <file>\n");
  // The store is opened before the word is examined.
  FlagSet fs("cache");
  auto cfg = configFlag(fs);
  fs.ParseOrExit(tail(args, 1));
  auto rt = openRuntime(*cfg, false);
  if (args[0] == "purge") {
    auto n = orDie(rt.store->PurgeCache());
    std::cout << "purged " << n << " cache entries\n";
  } else if (args[0] == "stats") {
    auto s = orDie(rt.store->CacheStats());
    std::cout << "cache entries=" << s.Entries << " total_hits=" << s.TotalHits << "\n";
  } else {
    usageExit("unknown cache subcommand " + quote(args[0]) + "\n");
  }
  rt.close();
  return 0;
}

}  // namespace zanto::cli
