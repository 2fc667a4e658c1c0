#include "proxy/dlp_config.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace brivel::proxy {
namespace {

// The dlp node exactly as the configuration loader keeps it.
Result<DLPConfig> parse(const std::string& dlpSection) {
  auto cfg = config::LoadConfigText("brivel:\n  listen_addr: \":1\"\n" + dlpSection);
  EXPECT_TRUE(cfg.ok()) << cfg.error().message();
  return ParseDLPConfig(cfg->Brivel.DLP);
}

std::vector<std::string> summary(const std::string& section) {
  auto r = parse(section);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r->Summary() : std::vector<std::string>{};
}

TEST(DLPConfig, DefaultsWhenAbsentOrNull) {
  const std::vector<std::string> allLog = {"private_key=log",    "payment_card=log", "ssn=log",
                                           "aws_access_key=log", "github_token=log", "slack_token=log"};
  for (const char* section : {"", "  dlp:\n", "  dlp: ~\n", "  dlp: null\n"}) {
    auto r = parse(section);
    ASSERT_TRUE(r.ok()) << section;
    EXPECT_EQ(r->Summary(), allLog);
    EXPECT_EQ(r->MaxConcurrentScans(), 4);
    EXPECT_TRUE(r->Active());
    EXPECT_FALSE(r->enforcing());
  }
  EXPECT_EQ(DLPDetectorNames(), (std::vector<std::string>{"private_key", "payment_card", "ssn", "aws_access_key",
                                                          "github_token", "slack_token"}));
}

// Each action word is decoded once, into its action: the passes built from
// the configuration are chosen by the enum, and the word comes back out of
// the one table.
TEST(DLPConfig, ActionWordsDecodeToTheirActions) {
  using enum DetectorAction;
  for (const DetectorAction a : {kLog, kMask, kBlock, kOff}) {
    const std::string word(kDetectorActionWords[a]);
    const auto r = parse("  dlp:\n    default_action: " + word + "\n");
    ASSERT_TRUE(r.ok()) << word;
    for (const auto& d : r->detectors) EXPECT_EQ(d.action, a) << word;
    EXPECT_EQ(r->Summary()[0], "private_key=" + word);
    EXPECT_EQ(r->patterns(a).size(), 6u) << word;
    EXPECT_EQ(r->Active(), a != kOff) << word;
    EXPECT_EQ(r->enforcing(), a == kMask || a == kBlock) << word;
  }
  EXPECT_EQ(DLPAction("mask").word(), "mask");
  EXPECT_EQ(DLPAction(kOff).word(), "off");
}

TEST(DLPConfig, ActionsAndOverrides) {
  EXPECT_FALSE(parse("  dlp:\n    default_action: off\n")->Active());
  // detectors apply after the walk, whatever the order of the keys.
  const auto r = parse("  dlp:\n    detectors:\n      ssn: log\n    default_action: block\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Summary(), (std::vector<std::string>{"private_key=block", "payment_card=block", "ssn=log",
                                                    "aws_access_key=block", "github_token=block",
                                                    "slack_token=block"}));
  EXPECT_TRUE(r->enforcing());
  EXPECT_EQ(r->patterns("log").size(), 1u);
  EXPECT_EQ(r->patterns("log")[0].Name, "ssn");
  EXPECT_EQ(r->patterns("block").size(), 5u);
  EXPECT_EQ(r->index("github_token"), 4);
  EXPECT_EQ(r->index("email"), -1);
  EXPECT_EQ(summary("  dlp:\n    detectors: ~\n    default_action: \"mask\"\n")[0], "private_key=mask");
  EXPECT_EQ(summary("  dlp: {detectors: {payment_card: 'off'}}\n")[1], "payment_card=off");
  EXPECT_EQ(parse("  dlp:\n    max_concurrent_scans: \"8\"\n")->MaxConcurrentScans(), 8);
  EXPECT_EQ(parse("  dlp:\n    max_concurrent_scans: +4096\n")->MaxConcurrentScans(), 4096);
  EXPECT_EQ(parse("  dlp:\n    max_concurrent_scans: 1\n")->MaxConcurrentScans(), 1);
}

// Masking rewrites only text a person reads; formats where digit runs are
// structure (SVG coordinates, PDF offsets) pass untouched.
TEST(DLPConfig, MaskContentTypes) {
  auto defaults = parse("");
  ASSERT_TRUE(defaults.ok());
  const std::pair<const char*, bool> cases[] = {
      {"text/html; charset=utf-8", true}, {"TEXT/PLAIN", true},
      {"application/json", true},         {"application/problem+json", true},
      {"application/xhtml+xml", true},    {"text/xml", true},
      {"image/svg+xml", false},           {"application/pdf", false},
      {"image/png", false},               {"font/woff2", false},
      {"application/zip", false},         {"application/octet-stream", false},
      {"text/css", false},                {"application/javascript", false},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(defaults->masks(type, "x"), want) << type;
  // Without a type, the body decides.
  EXPECT_TRUE(defaults->masks("", "card 4111 1111 1111 1111\n"));
  EXPECT_FALSE(defaults->masks("", std::string("%PDF-1.7\n\x01\x02", 11)));

  auto custom = parse("  dlp:\n    mask_content_types: [Text/*, +YAML]\n");
  ASSERT_TRUE(custom.ok()) << custom.error().message();
  EXPECT_TRUE(custom->masks("text/css", "x"));
  EXPECT_TRUE(custom->masks("application/x+yaml", "x"));
  EXPECT_FALSE(custom->masks("application/json", "x"));
}

// Response rules and detectors read the text formats; downloads, media and
// fonts stream past them. The matcher is the one masking uses.
TEST(DLPConfig, InspectContentTypes) {
  auto defaults = parse("");
  ASSERT_TRUE(defaults.ok());
  const std::pair<const char*, bool> cases[] = {
      {"text/html; charset=utf-8", true},   {"Text/CSS", true},
      {"text/javascript", true},            {"application/javascript", true},
      {"application/ecmascript", true},     {"application/json", true},
      {"application/vnd.api+json", true},   {"application/xml", true},
      {"image/svg+xml", true},              {"application/x-www-form-urlencoded", true},
      {" text/plain ;q=1", true},           {"application/pdf", false},
      {"image/png", false},                 {"video/mp4", false},
      {"font/woff2", false},                {"application/zip", false},
      {"application/octet-stream", false},  {"multipart/byteranges; boundary=x", false},
      {"application/jsonx", false},         {"texts/html", false},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(defaults->inspects(type, "x"), want) << type;
  // Without a type, the first bytes decide, as for masking.
  const std::string binary("\x89PNG\r\n\x1a\n\0\0", 10);
  EXPECT_TRUE(defaults->inspects("", "<p>card 4111 1111 1111 1111</p>\n"));
  EXPECT_FALSE(defaults->inspects("", binary));
  EXPECT_FALSE(defaults->inspects(";charset=utf-8", binary));
  // Only the first KiB is looked at.
  EXPECT_TRUE(defaults->inspects("", std::string(kSniffBytes, 'a') + binary));
  EXPECT_FALSE(defaults->inspects("", std::string(kSniffBytes - 1, 'a') + '\x01'));

  auto custom = parse("  dlp:\n    inspect_content_types: [Application/PDF, +YAML]\n");
  ASSERT_TRUE(custom.ok()) << custom.error().message();
  EXPECT_TRUE(custom->inspects("application/pdf", "x"));
  EXPECT_TRUE(custom->inspects("application/x+yaml", "x"));
  EXPECT_FALSE(custom->inspects("text/html", "x"));
  // Masking keeps its own list.
  EXPECT_TRUE(custom->masks("text/html", "x"));
}

// An inspected response over the limit is refused unless the operator
// chose to stream it.
TEST(DLPConfig, OversizeActionWords) {
  const struct {
    std::string section;
    OversizeAction want;
  } cases[] = {
      {"", OversizeAction::kBlock},
      {"  dlp:\n    default_action: mask\n", OversizeAction::kBlock},
      {"  dlp:\n    oversize_action: block\n", OversizeAction::kBlock},
      {"  dlp:\n    oversize_action: stream\n", OversizeAction::kStream},
      {"  dlp:\n    oversize_action: \"stream\"\n", OversizeAction::kStream},
  };
  for (const auto& c : cases) {
    auto r = parse(c.section);
    ASSERT_TRUE(r.ok()) << c.section << r.error().message();
    EXPECT_EQ(r->oversize, c.want) << c.section;
  }
}

TEST(DLPConfig, ErrorsNameTheirLine) {
  const std::string pre = "invalid brivel.dlp configuration: ";
  const std::string range = "max_concurrent_scans must be an integer from 1 to 4096";
  const struct {
    std::string section;
    std::string err;
  } cases[] = {
      {"  dlp: 5\n", "line 3: brivel.dlp must be a mapping"},
      {"  dlp: [log]\n", "line 3: brivel.dlp must be a mapping"},
      {"  dlp:\n    default_action: log\n    default_action: mask\n", "line 5: duplicate key"},
      {"  dlp:\n    default_action: Block\n", "line 4: action must be one of log, mask, block, off"},
      {"  dlp:\n    default_action: [log]\n", "line 4: action must be one of log, mask, block, off"},
      {"  dlp:\n    mode: log\n", "line 4: unknown key (allowed: default_action, detectors, inspect_content_types, max_concurrent_scans, "
       "mask_content_types, mask_exempt_paths, oversize_action)"},
      {"  dlp:\n    max_concurrent_scans: 0\n", "line 4: " + range},
      {"  dlp:\n    max_concurrent_scans: 4097\n", "line 4: " + range},
      {"  dlp:\n    max_concurrent_scans: 2.5\n", "line 4: " + range},
      {"  dlp:\n    max_concurrent_scans: -1\n", "line 4: " + range},
      {"  dlp:\n    max_concurrent_scans: 0x10\n", "line 4: " + range},
      {"  dlp:\n    max_concurrent_scans: 99999999999999999999999\n", "line 4: " + range},
      {"  dlp:\n    max_concurrent_scans:\n      - 4\n", "line 5: " + range},
      {"  dlp:\n    detectors: []\n", "line 4: brivel.dlp.detectors must be a mapping of detector to action"},
      {"  dlp:\n    detectors:\n      ssn: log\n      ssn: mask\n", "line 6: duplicate detector"},
      {"  dlp:\n    detectors:\n      email: log\n",
       "line 5: unknown detector (known: private_key, payment_card, ssn, aws_access_key, github_token, slack_token)"},
      {"  dlp:\n    detectors:\n      ssn: redact\n", "line 5: action must be one of log, mask, block, off"},
      // The foreign key after a bad detectors entry wins: detectors is applied last.
      {"  dlp:\n    detectors:\n      email: log\n    extra: 1\n",
       "line 6: unknown key (allowed: default_action, detectors, inspect_content_types, max_concurrent_scans, "
       "mask_content_types, mask_exempt_paths, oversize_action)"},
      {"  dlp:\n    mask_content_types: text/html\n", "line 4: mask_content_types must be a list of media types"},
      {"  dlp:\n    mask_content_types: [text/html, html]\n",
       "line 4: a mask content type is \"type/subtype\", \"type/*\" or \"+suffix\""},
      {"  dlp:\n    mask_content_types: [\"text/ html\"]\n",
       "line 4: a mask content type is \"type/subtype\", \"type/*\" or \"+suffix\""},
      {"  dlp:\n    inspect_content_types: {text: html}\n",
       "line 4: inspect_content_types must be a list of media types"},
      {"  dlp:\n    inspect_content_types: [text/html, /json]\n",
       "line 4: an inspected content type is \"type/subtype\", \"type/*\" or \"+suffix\""},
      {"  dlp:\n    inspect_content_types: [+]\n",
       "line 4: an inspected content type is \"type/subtype\", \"type/*\" or \"+suffix\""},
      {"  dlp:\n    mask_exempt_paths: /wp-admin/\n", "line 4: mask_exempt_paths must be a list of path prefixes"},
      {"  dlp:\n    mask_exempt_paths: [/wp-admin/, wp-json/]\n",
       "line 4: mask_exempt_paths entries are paths beginning with \"/\""},
      {"  dlp:\n    mask_exempt_paths: [\"/a b\"]\n", "line 4: mask_exempt_paths entries are paths beginning with \"/\""},
      {"  dlp:\n    oversize_action: Stream\n", "line 4: oversize_action must be one of block, stream"},
      {"  dlp:\n    oversize_action: pass\n", "line 4: oversize_action must be one of block, stream"},
      {"  dlp:\n    oversize_action: [stream]\n", "line 4: oversize_action must be one of block, stream"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.section);
    ASSERT_FALSE(r.ok()) << c.section;
    EXPECT_EQ(r.error().message(), pre + c.err) << c.section;
    EXPECT_TRUE(r.error().Is(ErrInvalidDLPConfig));
  }
}

}  // namespace
}  // namespace brivel::proxy

namespace brivel::proxy {
namespace {

// The streamed passes answer what scan answers on the whole body, for any
// split, with the detectors' actions mixed.
TEST(DLPConfig, StreamScanAgreesWithScan) {
  auto cfg = parse(
      "  dlp:\n    default_action: off\n    detectors:\n      payment_card: mask\n      ssn: mask\n"
      "      aws_access_key: log\n      private_key: block\n");
  ASSERT_TRUE(cfg.ok());
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMII\n-----END PRIVATE KEY-----";
  const std::string bodies[] = {
      "plain",
      "card 4111 1111 1111 1111, ssn 123-45-6789, id AKIAIOSFODNN7EXAMPLE; 5500-0000-0000-0004",
      std::string(5000, '.') + "123-45-6789 " + key + " 4111111111111111",
  };
  for (const std::string& body : bodies) {
    for (bool mayMask : {true, false}) {
      const scanOutcome want = cfg->scan(body, nullptr, nullptr, mayMask);
      for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, body.size()}) {
        DLPStreamScan s = cfg->startStreamScan(mayMask);
        std::string sent;
        for (size_t at = 0; at < body.size(); at += piece) sent += s.Feed(std::string_view(body).substr(at, piece));
        sent += s.Finish();
        const scanOutcome got = s.Outcome();
        EXPECT_EQ(got.blocked, want.blocked) << piece;
        EXPECT_EQ(got.logged, want.logged) << piece;
        EXPECT_EQ(got.masked, want.masked) << piece;
        EXPECT_EQ(got.unmasked, want.unmasked) << piece;
        EXPECT_EQ(s.Blocked(), !want.blocked.empty());
        if (want.blocked.empty()) {
          EXPECT_EQ(sent, want.body.value_or(body)) << piece;
        } else {
          EXPECT_EQ(sent, body.substr(0, sent.size()));
          EXPECT_LT(sent.size(), body.find("-----BEGIN"));
        }
      }
    }
  }
}

TEST(DLPConfig, PassesKeptOnceScanEachBodyAsAFreshScan) {
  auto cfg = parse(
      "  dlp:\n    default_action: off\n    detectors:\n      ssn: mask\n      payment_card: mask\n"
      "      github_token: log\n      aws_access_key: log\n      private_key: block\n");
  ASSERT_TRUE(cfg.ok());
  const dlpPasses passes(*cfg);
  // Each pass holds its detectors in detector order, whatever the order of
  // the configuration's keys.
  const auto names = [](const std::vector<dlp::Pattern>& ps) {
    std::vector<std::string> out;
    for (const dlp::Pattern& p : ps) out.push_back(p.Name);
    return out;
  };
  EXPECT_EQ(names(passes.block), (std::vector<std::string>{"private_key"}));
  EXPECT_EQ(names(passes.log), (std::vector<std::string>{"aws_access_key", "github_token"}));
  EXPECT_EQ(names(passes.mask), (std::vector<std::string>{"payment_card", "ssn"}));

  struct Case {
    std::string body;
    std::vector<dlp::Finding> blocked, masked, logged;
  };
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMII\n-----END PRIVATE KEY-----";
  const Case cases[] = {
      {"plain", {}, {}, {}},
      {"card 4111 1111 1111 1111, ssn 123-45-6789, id AKIAIOSFODNN7EXAMPLE", {}, {{"payment_card", 1}, {"ssn", 1}},
       {{"aws_access_key", 1}}},
      {key + " 4111111111111111", {{"private_key", 1}}, {}, {}},
      {"4111111111111111 5500000000000004", {}, {{"payment_card", 2}}, {}},
  };
  // Twice over: nothing of one body stays for the next.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      for (bool mayMask : {true, false}) {
        const scanOutcome got = passes.scan(c.body, nullptr, nullptr, mayMask);
        const scanOutcome fresh = cfg->scan(c.body, nullptr, nullptr, mayMask);
        EXPECT_EQ(got.blocked, c.blocked) << c.body;
        EXPECT_EQ(got.logged, c.blocked.empty() ? c.logged : std::vector<dlp::Finding>{}) << c.body;
        EXPECT_EQ(got.masked, mayMask ? c.masked : std::vector<dlp::Finding>{}) << c.body;
        EXPECT_EQ(got.unmasked, mayMask ? std::vector<dlp::Finding>{} : c.masked) << c.body;
        EXPECT_EQ(got.body.has_value(), mayMask && !c.masked.empty()) << c.body;
        if (got.body) {
          EXPECT_EQ(got.body->find("4111"), std::string::npos) << *got.body;
        }
        EXPECT_EQ(got.body, fresh.body) << c.body;
        EXPECT_EQ(got.blocked, fresh.blocked);
        EXPECT_EQ(got.logged, fresh.logged);
        EXPECT_EQ(got.masked, fresh.masked);
        EXPECT_EQ(got.unmasked, fresh.unmasked);
      }
    }
  }
}

}  // namespace
}  // namespace brivel::proxy
