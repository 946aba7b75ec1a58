// Zone and plan pickers: the option lists, the pickers against the
// simulator, and the whole flow through standard input in a real process.
#include "cloud/picker.h"

#include <gtest/gtest.h>

#include <map>

#include "proc/process.h"
#include "sim_env.h"

namespace upcloud::cloud {
namespace {

using sim::Json;
using test::SimEnv;
using namespace std::chrono_literals;

// Keeps only the values, in the order given, so one comparison checks both which options were kept
// and how they were sorted.
std::vector<std::string> values(const std::vector<ui::Option>& options) {
  std::vector<std::string> v;
  for (const auto& o : options) v.push_back(o.Value);
  return v;
}

// The input is out of order and holds one zone that is not public, so a broken filter or a broken
// sort changes the result.
TEST(ZoneOptions, PublicZonesOnlySortedByIdentifier) {
  std::vector<Zone> zones = {{"fi-hel2", "Helsinki #2", true, ""},
                             {"de-fra1", "Frankfurt #1", true, ""},
                             {"uk-tst1", "Test Cloud #1", false, ""},
                             {"fi-hel1", "Helsinki #1", true, ""}};
  auto options = zoneOptions(zones);
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].Label, "de-fra1 — Frankfurt #1");
  EXPECT_EQ(values(options), (std::vector<std::string>{"de-fra1", "fi-hel1", "fi-hel2"}));
  // Without a public zone the list is empty; the picker turns that into an error, which the
  // Failures cases check.
  EXPECT_TRUE(zoneOptions({{"uk-tst1", "Test", false, ""}}).empty());
}

// Memory is cut, not rounded, to whole gigabytes: 1536 gives 1 and 512 gives 0. A plan is left out
// when its GPU count is above zero, so NEG with its count of -1 stays in.
TEST(PlanOptions, NoGPUsLabelsInWholeGigabytesByteOrder) {
  struct Case {
    cloud::Plan Plan;
    std::optional<std::string> Label;  // none: not offered
  };
  const std::vector<Case> cases = {
      {{"dev-small", 1, 1536, 10, "standard", 0, 0, ""}, "dev-small — 1 CPU, 1 GB RAM, 10 GB disk"},
      {{"DEV-1xCPU-512MB", 1, 512, 10, "standard", 0, 0, ""},
       "DEV-1xCPU-512MB — 1 CPU, 0 GB RAM, 10 GB disk"},
      {{"2xCPU-4GB", 2, 4096, 80, "maxiops", 0, 0, ""}, "2xCPU-4GB — 2 CPU, 4 GB RAM, 80 GB disk"},
      {{"GPU-8xCPU-64GB-1xL40S", 8, 65536, 0, "", 0, 1, "NVIDIA L40S"}, std::nullopt},
      {{"NEG", 1, 1024, 25, "maxiops", 0, -1, ""}, "NEG — 1 CPU, 1 GB RAM, 25 GB disk"},
  };
  std::vector<Plan> plans;
  for (const auto& c : cases) plans.push_back(c.Plan);
  auto options = planOptions(plans);
  // Digits before capitals before lower case.
  EXPECT_EQ(values(options),
            (std::vector<std::string>{"2xCPU-4GB", "DEV-1xCPU-512MB", "NEG", "dev-small"}));
  // Labels are looked up by their text because the options are sorted and the cases are not. The
  // comparison of values above already proves that the GPU plan is gone, so a case without a label
  // is skipped.
  for (const auto& c : cases) {
    if (!c.Label) continue;
    bool found = false;
    for (const auto& o : options) found = found || o.Label == *c.Label;
    EXPECT_TRUE(found) << *c.Label;
  }
}

// Runs the pickers against the simulator with a scripted prompt in place of the terminal.
// googletest builds a new object for each test, so records and answers start empty, but a test
// that loops over cases has to clear or refill them itself.
class Pickers : public ::testing::Test {
 protected:
  void SetUp() override { SimEnv::prepare(); }
  sim::Simulator& sim() { return SimEnv::sim(); }
  // Made once per test, so the cases of a loop share this one time limit.
  Context ctx = Context::withTimeout(30s);

  // A prompt that records what it was asked and answers from a script
  // (an empty answer aborts).
  std::vector<std::string> titles;
  // One entry per prompt, at the same index as its title.
  std::vector<std::vector<ui::Option>> asked;
  std::vector<std::string> answers;
  // The returned function holds this and reads the answers when the prompt runs, so it can be made
  // anew for each call but must not outlive the fixture.
  SelectFn scripted() {
    return [this](const std::string& title,
                  const std::vector<ui::Option>& options) -> Result<std::string> {
      // Recorded before the answer is looked at, so a prompt that aborts is counted too.
      titles.push_back(title);
      asked.push_back(options);
      // A script that has run out counts as an empty answer: {} aborts at the first prompt, while
      // {"de-fra1"} answers the first and aborts at the second.
      std::string a = answers.empty() ? "" : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      if (a.empty()) return fail(ui::abortedError());
      return a;
    };
  }
};

// Covers the four combinations of given and missing zone and plan. The recorded titles show which
// prompts ran, and that the zone comes before the plan.
TEST_F(Pickers, AsksOnlyForWhatIsMissing) {
  struct Case {
    std::string Zone, Plan;
    std::vector<std::string> Titles;
  };
  const std::vector<Case> cases = {
      {"", "", {"Select a zone", "Select a plan"}},
      {"fi-hel2", "", {"Select a plan"}},
      {"", "1xCPU-1GB", {"Select a zone"}},
      {"fi-hel2", "1xCPU-1GB", {}},
  };
  auto svc = SimEnv::service();
  for (const auto& c : cases) {
    titles.clear();
    // The resolver stores what the prompt returns without checking it against the options, so
    // made-up names will do, and they show which prompt got which answer. The assignment also
    // drops answers the previous case did not use.
    answers = {"first", "second"};
    InfraConfig cfg;
    cfg.Zone = c.Zone;
    cfg.Plan = c.Plan;
    ASSERT_TRUE(resolveInteractive(ctx, svc, cfg, scripted()));
    EXPECT_EQ(titles, c.Titles);
    EXPECT_EQ(cfg.Zone, c.Zone.empty() ? "first" : c.Zone);
    // The plan gets "second" only when the zone prompt has used up "first". With the zone given,
    // the plan prompt is the first to ask and so gets "first".
    EXPECT_EQ(cfg.Plan, c.Plan.empty() ? (c.Zone.empty() ? "second" : "first") : c.Plan);
  }
}

TEST_F(Pickers, OffersTheCatalogueSorted) {
  auto svc = SimEnv::service();
  // Both prompts need an answer: an abort at the zone would end the run before the plans are
  // offered, and asked[1] would not exist.
  answers = {"fi-hel2", "DEV-1xCPU-1GB"};
  InfraConfig cfg;
  ASSERT_TRUE(resolveInteractive(ctx, svc, cfg, scripted()));
  ASSERT_EQ(asked.size(), 2u);
  auto zones = values(asked[0]);
  EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end()));
  EXPECT_EQ(std::count(zones.begin(), zones.end(), "uk-tst1"), 0);  // not public
  auto plans = values(asked[1]);
  EXPECT_TRUE(std::is_sorted(plans.begin(), plans.end()));
  for (const auto& p : plans) EXPECT_EQ(p.find("GPU"), std::string::npos);
  // Names that start with a digit sort first, so this plan leads the list. Its price is the one
  // for fi-hel2, the zone answered just before.
  EXPECT_EQ(asked[1][0].Label, "1xCPU-1GB — 1 CPU, 1 GB RAM, 25 GB disk, 7.00 EUR/month");
}

// Prices are an extra, and the pick succeeds in every case. A price missing from the list is noted
// on the plan's label; a list that cannot be read leaves the labels bare and puts the reason in
// the title.
TEST_F(Pickers, PlansWithTheirMonthlyPriceInTheZone) {
  struct Case {
    const char* Name;
    Json Scenario;
    Json Fault;  // null: none
    std::string Title;
    std::string First;  // the label of 1xCPU-1GB
    std::string Dev;    // the label of DEV-1xCPU-1GB
  };
  const std::string plain = "1xCPU-1GB — 1 CPU, 1 GB RAM, 25 GB disk";
  const std::string dev = "DEV-1xCPU-1GB — 1 CPU, 1 GB RAM, 20 GB disk";
  const std::vector<Case> cases = {
      {"listed", Json::object(), nullptr, "Select a plan", plain + ", 7.00 EUR/month",
       dev + ", price not listed"},
      {"the zone not in the list", Json{{"prices", Json::array()}}, nullptr, "Select a plan",
       plain + ", price not listed", dev + ", price not listed"},
      {"the list cannot be read", Json::object(),
       Json{{"path", "/1.3/price"}, {"status", 403}, {"times", 0}},
       "Select a plan (prices unavailable: read price list: SIMULATED_FAILURE: Simulated "
       "failure. (403))",
       plain, dev},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(SimEnv::sim().loadScenario(c.Scenario));
    if (!c.Fault.is_null()) {
      ASSERT_TRUE(SimEnv::sim().addFault(c.Fault));
    }
    auto svc = SimEnv::service();
    titles.clear();
    asked.clear();
    answers = {"1xCPU-1GB"};
    // Called directly with the zone passed in, so there is one prompt and one answer is enough.
    auto picked = pickPlan(ctx, svc, scripted(), "fi-hel2");
    ASSERT_TRUE(picked) << picked.error().message();
    EXPECT_EQ(*picked, "1xCPU-1GB");
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], c.Title);
    ASSERT_EQ(asked.size(), 1u);
    // Looking up a plan that was not offered gives an empty label here, so the comparison below
    // fails instead of reading out of range.
    std::map<std::string, std::string> labels;
    for (const auto& o : asked[0]) labels[o.Value] = o.Label;
    EXPECT_EQ(labels["1xCPU-1GB"], c.First);
    EXPECT_EQ(labels["DEV-1xCPU-1GB"], c.Dev);
    SimEnv::sim().clearFaults();
  }
}

TEST_F(Pickers, Failures) {
  struct Case {
    const char* Name;
    Json Scenario;
    Json Fault;  // null: none
    std::vector<std::string> Answers;
    std::string ZoneBefore;
    std::string Error;
    std::string ZoneAfter;
  };
  // The second zone has no "public" field at all, and the expected error shows that it is not
  // offered either.
  const Json privateOnly = Json{
      {"zones", Json::array({Json{{"id", "uk-tst1"}, {"description", "Test"}, {"public", "no"}},
                             Json{{"id", "xx-pri1"}, {"description", "Private"}}})}};
  const Json gpuOnly = Json{{"plans", Json::array({Json{{"name", "GPU-8xCPU-64GB-1xL40S"},
                                                        {"core_number", 8},
                                                        {"memory_amount", 65536},
                                                        {"storage_size", 0},
                                                        {"gpu_amount", 1}}})}};
  const std::vector<Case> cases = {
      {"no public zone",
       privateOnly,
       nullptr,
       {},
       "",
       "zone picker: no public zones available",
       ""},
      {"only GPU plans",
       gpuOnly,
       nullptr,
       {"fi-hel2"},
       "",
       "plan picker: no plans available",
       "fi-hel2"},
      {"zone list fails",
       Json::object(),
       Json{{"path", "/1.3/zone"}, {"status", 503}, {"times", 0}},
       {},
       "",
       "zone picker: fetch zones: SIMULATED_FAILURE: Simulated failure. (503)",
       ""},
      {"plan list fails",
       Json::object(),
       Json{{"path", "/1.3/plan"}, {"status", 500}, {"times", 0}},
       {},
       "fi-hel2",
       "plan picker: fetch plans: SIMULATED_FAILURE: Simulated failure. (500)",
       "fi-hel2"},
      {"zone prompt aborted", Json::object(), nullptr, {}, "", "zone picker: user aborted", ""},
      {"plan prompt aborted keeps the zone",
       Json::object(),
       nullptr,
       {"de-fra1"},
       "",
       "plan picker: user aborted",
       "de-fra1"},
  };
  // One service serves all the cases, so the lists have to be fetched again on each call: a zone
  // list remembered from the second case would hide the failure in the third.
  auto svc = SimEnv::service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Faults of earlier cases must be gone after this: "zone prompt aborted" has to get past the
    // zone list that failed two cases before.
    ASSERT_TRUE(sim().loadScenario(c.Scenario));
    if (!c.Fault.is_null()) {
      ASSERT_TRUE(sim().addFault(c.Fault));
    }
    answers = c.Answers;
    titles.clear();
    InfraConfig cfg;
    cfg.Zone = c.ZoneBefore;
    auto st = resolveInteractive(ctx, svc, cfg, scripted());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.Error);
    // A zone already chosen stays in the configuration when the plan step fails, and the plan
    // stays empty.
    EXPECT_EQ(cfg.Zone, c.ZoneAfter);
    EXPECT_EQ(cfg.Plan, "");
    // The error kind has to survive the added "zone picker: " or "plan picker: " prefix, so that
    // callers can tell an abort from a failure without reading the text.
    if (c.Error.find("user aborted") != std::string::npos) {
      EXPECT_TRUE(st.error().is(ErrorKind::Aborted));
    }
  }
}

// The real prompt in a real process, answered through a pipe, or not at all.
TEST_F(Pickers, AnsweredThroughStandardInput) {
  ::setenv("UPCLOUD_TOKEN", "test-token", 1);
  const std::string noZone =
      "Error: no --zone given and standard input is not a terminal: pass --zone (for example "
      "fi-hel2)";
  const std::string noPlan =
      "Error: no --plan given and standard input is not a terminal: pass --plan (for example "
      "1xCPU-2GB)";
  struct Case {
    std::vector<std::string> Args;
    std::optional<std::string> Input;  // none: /dev/null
    int Exit;
    std::string Out;  // the last line of standard output, or of standard error on failure
  };
  // An answer is either a number from the list or a name: "3" is es-mad1, after au-syd1 and
  // de-fra1. A name that was not offered, such as uk-tst1, or a number out of range, such as 99,
  // aborts.
  const std::vector<Case> cases = {
      {{}, "3\n1\n", 0, "zone=es-mad1 plan=1xCPU-1GB"},
      {{}, "fi-hel2\nDEV-1xCPU-1GB\n", 0, "zone=fi-hel2 plan=DEV-1xCPU-1GB"},
      {{"nl-ams1"}, "2\n", 0, "zone=nl-ams1 plan=1xCPU-2GB"},
      {{}, "uk-tst1\n", 1, "Error: zone picker: user aborted"},
      {{}, "fi-hel2\n99\n", 1, "Error: plan picker: user aborted"},
      // Input that ends before an answer: the flag to pass instead.
      {{}, "", 1, noZone},
      {{}, "fi-hel2\n", 1, noPlan},
      {{}, std::nullopt, 1, noZone},
      {{"nl-ams1"}, std::nullopt, 1, noPlan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input.value_or("(/dev/null)"));
    proc::Launch launch;
    launch.Program = UPCLOUD_PICKER_TOOL;
    launch.Args = c.Args;
    // An empty string and no input are different cases: the first is a pipe that ends without
    // data, the second is the null device.
    launch.Input = c.Input ? proc::Input::Data : proc::Input::Null;
    launch.StdinData = c.Input.value_or("");
    launch.Output = proc::Output::Separate;
    launch.Limit = 30s;
    launch.Env = proc::currentEnvironment();  // the tool reads its credentials from it
    auto outcome = proc::run(launch);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->ExitCode, c.Exit) << outcome->Err;
    const std::string& text = c.Exit == 0 ? outcome->Out : outcome->Err;
    // Drops the final newline first; otherwise the search for the last line break would find that
    // one and leave an empty line. "a\nb\n" becomes "a\nb", then "b".
    std::string last = text.substr(0, text.size() - 1);
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    EXPECT_EQ(last, c.Out);
    if (!c.Input) {
      // Nothing is offered when nobody can answer.
      EXPECT_EQ(outcome->Out, "");
    } else if (c.Input->empty()) {
      // Whether the list was shown depends on when the pipe's end was seen.
    } else if (c.Args.empty()) {
      // The numbering starts at 1 and follows the sorted order, which the numeric answers above
      // rely on.
      EXPECT_NE(outcome->Out.find(
                    "Select a zone\n  1) au-syd1 — Sydney #1\n  2) de-fra1 — Frankfurt #1\n"),
                std::string::npos)
          << outcome->Out;
    } else {
      // With the zone given as an argument only the plan list appears. The line break right after
      // the title also shows that no note about unavailable prices was added.
      EXPECT_EQ(outcome->Out.find("Select a zone"), std::string::npos);
      EXPECT_NE(outcome->Out.find("Select a plan\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace upcloud::cloud
