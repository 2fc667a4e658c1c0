// The command line as a user meets it: the built binary, its output and its
// exit status.
#include "cmd/brivel-proxy/cli.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/process.hpp"

namespace brivel::cmd {
namespace {

using brivel::testing::Process;
using brivel::testing::RunToEnd;

// Compared byte for byte with standard output in the Dispatch test, so a command added to the
// binary or a changed space in its help needs the same edit here.
const char* const kUsage =
    "Usage: brivel-proxy <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  serve      Start the WAF reverse proxy server\n"
    "  validate   Parse and validate the configuration file\n"
    "  version    Display version and build information\n";

// Gives a test its own scratch directory, present before the body runs and removed afterwards with
// its contents. Tests that need a configuration file on disk use it through write() and dir_.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs of the test binary apart, and the test name keeps tests of one
    // run apart, so leftover or concurrent files do not mix.
    dir_ = std::filesystem::temp_directory_path() /
           ("brivel-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Creates or truncates the file and returns its full path, ready for a command line. The stream
  // is a temporary that dies at the end of its statement, so the text is flushed and closed before
  // a child process opens it. A name with a subdirectory needs that directory to exist already,
  // because std::ofstream does not create it.
  std::string write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST(Levels, MappedAfterLowerCasing) {
  // Only the exact words debug, warn and error, in upper, lower or mixed case, leave the info
  // level. Near misses such as "warning" and "trace" fall back to info, as the empty text does,
  // instead of failing.
  const struct {
    const char* text;
    log::Level want;
  } cases[] = {
      {"debug", log::Level::kDebug}, {"DEBUG", log::Level::kDebug}, {"WARN", log::Level::kWarn},
      {"warn", log::Level::kWarn},   {"Error", log::Level::kError}, {"warning", log::Level::kInfo},
      {"", log::Level::kInfo},       {"info", log::Level::kInfo},   {"trace", log::Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(levelFromText(c.text), c.want) << c.text;
}

TEST(Dispatch, UsageVersionAndUnknownCommands) {
  // Copied by value because the path of the binary is put in front of each list. The cases are no
  // command at all, a wrong capital ("Serve" is not "serve"), and two requests for help, which get
  // the same usage and status 1 as an unknown command.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Serve"}, {"help"}, {"-h"}}) {
    args.insert(args.begin(), BRIVEL_BINARY);
    const auto r = RunToEnd(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsage);
  }
  // version does not parse flags: the undefined --extra passes here, while serve stops with status
  // 2 on an undefined -port below.
  const auto v = RunToEnd({BRIVEL_BINARY, "version", "--extra", "ignored"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Brivel WAF Data Plane Version: v1.10.0\n");
  EXPECT_EQ(v.err, "");
}

TEST(Serve, FlagErrorsExitTwoAndHelpExitsZero) {
  // Asking a subcommand for help counts as success, yet its text goes to standard error, so
  // standard output stays empty.
  const auto help = RunToEnd({BRIVEL_BINARY, "serve", "-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("Usage of serve:\n  -config string\n"), std::string::npos);
  const auto bad = RunToEnd({BRIVEL_BINARY, "serve", "-port", "80"});
  EXPECT_EQ(bad.status, 2);
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // flag descriptions that follow the heading are left out of the comparison.
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -port\nUsage of serve:\n", 0), 0u) << bad.err;
  // The flag is the last argument, so nothing is left to be its value. The heading names validate,
  // which shows that the usage text follows the subcommand.
  const auto missing = RunToEnd({BRIVEL_BINARY, "validate", "-config"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err.rfind("flag needs an argument: -config\nUsage of validate:\n", 0), 0u) << missing.err;
}

TEST_F(TempDir, ServeFailsToLoadConfiguration) {
  // Never created: the directory is the test's own, so opening this path must fail.
  const std::string path = (dir_ / "missing.yaml").string();
  const auto r = RunToEnd({BRIVEL_BINARY, "serve", "-config", path});
  EXPECT_EQ(r.status, 1);
  // Time, path and commit differ between runs, so they are patterns. regex_match has to cover the
  // entire output, so one more record, or the two in another order, fails the test. The start
  // record comes before the configuration is read.
  const std::regex lines(
      "time=\\S+ level=INFO msg=\"starting Orlisk Brivel WAF data plane\" version=v1\\.10\\.0 "
      "git_sha=([0-9a-f]{8}|unknown)\n"
      "time=\\S+ level=ERROR msg=\"failed to load configuration\" path=\\S+ "
      "error=\"open \\S+: no such file or directory\"\n");
  EXPECT_TRUE(std::regex_match(r.out, lines)) << r.out;
}

TEST_F(TempDir, ServeStartUpFailures) {
  // The two cases stop at different stages. Without upstreams the file loads and the pool then
  // refuses to be empty; the URL with an unclosed IPv6 bracket is already refused while loading.
  const struct {
    std::string config;
    std::string record;
  } cases[] = {
      {"brivel:\n  listen_addr: \"127.0.0.1:0\"\n",
       "level=ERROR msg=\"failed to initialize upstream pool\" error=\"upstream pool cannot be empty\"\n"},
      {"brivel:\n  upstreams: [{name: a, url: \"http://[::1\"}]\n",
       "level=ERROR msg=\"failed to load configuration\""},
  };
  for (const auto& c : cases) {
    const auto r = RunToEnd({BRIVEL_BINARY, "serve", "-config", write("f.yaml", c.config)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.record), std::string::npos) << r.out;
  }
  // The upstream is usable this time and the metrics path lacks its leading slash. Only the exit
  // status is checked, not the record.
  const auto r = RunToEnd({BRIVEL_BINARY, "serve", "-config",
                           write("t.yaml", "brivel:\n  listen_addr: \"127.0.0.1:0\"\n  upstreams: [{name: a, url: "
                                           "\"http://127.0.0.1:9\"}]\n  metrics: {enabled: true, path: nope}\n")});
  EXPECT_EQ(r.status, 1);
}

TEST_F(TempDir, ServeLogLevelHidesInfo) {
  const auto r = RunToEnd({BRIVEL_BINARY, "serve", "-log-level", "ERROR", "-config", write("bad.yaml", "brivel: 5\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("starting"), std::string::npos);
  EXPECT_NE(r.out.find("level=ERROR msg=\"failed to load configuration\""), std::string::npos);
  EXPECT_NE(r.out.find("error=\"invalid YAML configuration near line 1\""), std::string::npos);
}

TEST_F(TempDir, ServeShutsDownCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Port 0 lets the system pick a free port, so the two rounds cannot collide with each other or
    // with another program.
    Process p({BRIVEL_BINARY, "serve", "-config", write("ok.yaml", "brivel: {listen_addr: \"127.0.0.1:0\", upstreams: [{name: a, url: \"http://127.0.0.1:9\"}]}\n")});
    // This record is written before the configuration is loaded, so the signal may arrive while
    // start-up is still going on. Even then the exit status has to be 0 and both shutdown records
    // have to appear.
    ASSERT_TRUE(p.WaitForOutput("starting Orlisk Brivel WAF data plane")) << p.Stdout();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0);
    const std::string name = sig == SIGTERM ? "terminated" : "interrupt";
    EXPECT_NE(p.Stdout().find("level=INFO msg=\"received shutdown signal, shutting down gracefully...\" signal=" + name),
              std::string::npos)
        << p.Stdout();
    EXPECT_NE(p.Stdout().find("level=INFO msg=\"Brivel WAF shut down cleanly\"\n"), std::string::npos);
  }
}

TEST_F(TempDir, ServeAnnouncesDetectorsOrRefusesABadDLPSection) {
  Process p({BRIVEL_BINARY, "serve", "-config",
             write("ok.yaml", "brivel:\n  listen_addr: \"127.0.0.1:0\"\n  upstreams: [{name: a, url: \"http://127.0.0.1:9\"}]\n"
                               "  dlp: {detectors: {ssn: mask}}\n")});
  // Waiting up to the newline means this record is written whole before the output is searched.
  ASSERT_TRUE(p.WaitForOutput("max_concurrent_scans=4\n")) << p.Stdout();
  // Only ssn was configured; the other five detectors keep the default action log, and the order
  // of the list is fixed.
  EXPECT_NE(p.Stdout().find("detectors=\"[private_key=log payment_card=log ssn=mask aws_access_key=log "
                            "github_token=log slack_token=log]\""),
            std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const auto bad = RunToEnd({BRIVEL_BINARY, "serve", "-config",
                             write("bad.yaml", "brivel:\n  upstreams: [{name: a, url: \"http://127.0.0.1:9\"}]\n  dlp: {x: 1}\n")});
  EXPECT_EQ(bad.status, 1);
  // The unknown key sits on the third line of the YAML text. The message lists the allowed keys,
  // so a new key in the dlp section changes this expectation.
  EXPECT_NE(bad.out.find("level=ERROR msg=\"invalid brivel.dlp configuration\" error=\"invalid brivel.dlp "
                         "configuration: line 3: unknown key (allowed: default_action, detectors, "
                         "inspect_content_types, max_concurrent_scans, mask_content_types, mask_exempt_paths, "
                         "oversize_action)\"\n"),
            std::string::npos)
      << bad.out;
}

TEST_F(TempDir, ValidatePrintsEffectiveSettings) {
  // An empty mapping sets nothing, so the values printed below are the defaults. validate accepts
  // a file without upstreams, which serve refuses when it builds its pool.
  const std::string path = write("c.yaml", "brivel: {}\n");
  const auto r = RunToEnd({BRIVEL_BINARY, "validate", "-config", path});
  EXPECT_EQ(r.status, 0);
  // The whole output is compared, so a stray warning would fail here too. The byte limits are 10
  // MiB (10 * 1048576 = 10485760) and 128 MiB (128 * 1048576 = 134217728).
  EXPECT_EQ(r.out,
            "[OK] Configuration at \"" + path + "\" parses successfully!\n"
            " - Listen Address: :8443\n"
            " - Anomaly Threshold: 15\n"
            " - Engine Mode: block (fail closed on rule error: true)\n"
            " - DLP Max Response Bytes: 10485760\n"
            " - DLP Max Buffered Bytes: 134217728\n"
            " - DLP Write Timeout: 1m0s\n"
            " - DLP Detectors: private_key=log, payment_card=log, ssn=log, aws_access_key=log, github_token=log, "
            "slack_token=log (max concurrent scans 4)\n"
            " - Loaded Upstream Count: 0\n"
            " - Geo Policy: none (geo disabled)\n");
  // On disk the name holds one backslash and two double quotes. In the YAML, 'off' is quoted
  // because a bare off is a boolean to YAML 1.1 readers.
  const std::string odd = write("we\\ird \"name\".yaml",
                                "brivel:\n  engine: {mode: detect}\n  upstreams: [{name: a, url: http://a}]\n"
                                "  dlp: {default_action: mask, detectors: {ssn: 'off'}, max_concurrent_scans: 16}\n");
  const auto r2 = RunToEnd({BRIVEL_BINARY, "validate", "-config", odd});
  EXPECT_EQ(r2.status, 0);
  // The printed path escapes the backslash and both quotes, so we\ird "name" is shown as we\\ird
  // \"name\".
  const std::string quoted = (dir_ / "we\\\\ird \\\"name\\\".yaml").string();
  EXPECT_EQ(r2.out.substr(0, r2.out.find('\n')), "[OK] Configuration at \"" + quoted + "\" parses successfully!");
  // Only the mode was set, yet fail closed is now false; with the default mode, block, it was
  // true.
  EXPECT_NE(r2.out.find(" - Engine Mode: detect (fail closed on rule error: false)\n"), std::string::npos);
  // ssn keeps its own setting, off, and the other detectors take default_action, mask.
  EXPECT_NE(r2.out.find(" - DLP Detectors: private_key=mask, payment_card=mask, ssn=off, aws_access_key=mask, "
                        "github_token=mask, slack_token=mask (max concurrent scans 16)\n"),
            std::string::npos);
  EXPECT_NE(r2.out.find(" - Loaded Upstream Count: 1\n"), std::string::npos);

  // The policy, typos and settings that do nothing, still accepted.
  const auto r3 = RunToEnd({BRIVEL_BINARY, "validate", "-config",
                            write("w.yaml", "brivel:\n  rate_limt: {enabled: true}\n  engine:\n    owasp_crs: true\n"
                                            "  geo: {enabled: true, geoip_db: /g.mmdb, countries: [CN, RU], asns: [4134]}\n")});
  EXPECT_EQ(r3.status, 0);
  EXPECT_NE(r3.out.find(" - Geo Policy: deny countries [CN RU] asns [4134]\n"
                        " - Warning: unknown key brivel.rate_limt (line 2) is ignored\n"
                        " - Warning: brivel.engine.owasp_crs (line 4) is accepted but has no effect\n"),
            std::string::npos)
      << r3.out;
}

// validate loads the rule directory as serve does: an exclusion naming an
// unknown rule or tag is a warning, a file that would be skipped a failure.
TEST_F(TempDir, ValidateChecksTheRules) {
  // write() does not create directories, so this must come before the rule files.
  std::filesystem::create_directories(dir_ / "rules");
  write("rules/a.yaml", "- {id: xss-x, phase: req_body, targets: [args], operator: contains, pattern: '<s', "
                        "tags: [xss], enabled: true}\n");
  // The only rule has the id xss-x and the tag xss. So xss-y and sqil are unknown and give one
  // warning each, while xss gives none.
  write("rules/b.yaml", "exclusions:\n  - {name: editor, path: /edit/, rules: [xss-y], tags: [xss, sqil]}\n");
  const std::string cfg = write("c.yaml", "brivel:\n  engine: {rules_dir: \"" + (dir_ / "rules").string() + "\"}\n");
  const auto ok = RunToEnd({BRIVEL_BINARY, "validate", "-config", cfg});
  EXPECT_EQ(ok.status, 0) << ok.out;
  const std::string file = (dir_ / "rules" / "b.yaml").string();
  EXPECT_NE(ok.out.find(" - Rules: 1 rules, 1 exclusions from \"" + (dir_ / "rules").string() + "\"\n"
                        " - Rules: level=WARN msg=\"exclusion names an unknown rule id\" path=" + file +
                        " exclusion=editor word=xss-y\n"
                        " - Rules: level=WARN msg=\"exclusion names an unknown rule tag\" path=" + file +
                        " exclusion=editor word=sqil\n"),
            std::string::npos)
      << ok.out;

  // The group in the expression is never closed, so this third file cannot load. The two files
  // written before it stay in place and valid.
  write("rules/c.yaml", "exclusions:\n  - {path_regex: '/a/(b', tags: [xss]}\n");
  const auto bad = RunToEnd({BRIVEL_BINARY, "validate", "-config", cfg});
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_NE(bad.out.find("level=ERROR msg=\"failed to load rule file, skipping\""), std::string::npos) << bad.out;
  // The quotes around the expression are escaped because the message is itself printed inside a
  // quoted field.
  EXPECT_NE(bad.out.find("path_regex \\\"/a/(b\\\": missing )"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("[FAIL] 1 rule file(s) fail to load; serve would skip them\n"), std::string::npos);
}

TEST_F(TempDir, ValidateFailures) {
  const auto missing = RunToEnd({BRIVEL_BINARY, "validate", "-config", (dir_ / "none.yaml").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "[FAIL] Configuration validation failed: open " + (dir_ / "none.yaml").string() +
                             ": no such file or directory\n");
  const auto typeErr =
      RunToEnd({BRIVEL_BINARY, "validate", "--config=" + write("t.yaml", "brivel:\n  engine:\n    anomaly_threshold: x\n")});
  EXPECT_EQ(typeErr.status, 1);
  EXPECT_EQ(typeErr.out, "[FAIL] Configuration validation failed: invalid YAML configuration near line 3\n");
  // AS numbers are written bare, like the 4134 accepted above; the AS prefix makes the entry a
  // type error.
  const auto geoErr =
      RunToEnd({BRIVEL_BINARY, "validate", "-config", write("g.yaml", "brivel:\n  geo: {asns: [AS15169]}\n")});
  EXPECT_EQ(geoErr.status, 1);
  EXPECT_EQ(geoErr.out, "[FAIL] Configuration validation failed: invalid YAML configuration near line 2\n");
  // The text is well-formed and of the right type but the value is not a known mode, so the
  // message names the key and the two choices instead of a line.
  const auto geoMode =
      RunToEnd({BRIVEL_BINARY, "validate", "-config", write("m.yaml", "brivel:\n  geo: {mode: allowlist}\n")});
  EXPECT_EQ(geoMode.status, 1);
  EXPECT_EQ(geoMode.out,
            "[FAIL] Configuration validation failed: brivel.geo.mode \"allowlist\" is not one of deny, allow\n");
  const auto dlpErr = RunToEnd({BRIVEL_BINARY, "validate", "-config", write("d.yaml", "brivel:\n  dlp: 5\n")});
  EXPECT_EQ(dlpErr.status, 1);
  EXPECT_EQ(dlpErr.out,
            "[FAIL] Configuration validation failed: invalid brivel.dlp configuration: line 2: brivel.dlp must be a "
            "mapping\n");
}

}  // namespace
}  // namespace brivel::cmd
