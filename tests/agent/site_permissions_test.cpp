#include "agent/site_permissions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.h"
#include "tests/support/test_doubles.h"

namespace {

struct TSiteCase {
  const char* Url;
  const char* Site;  // nullptr: raises
};

const TSiteCase kSiteCases[] = {
    {"https://Example.COM", "Example.COM"},
    {"https://Example.COM:8443", "Example.COM:8443"},
    {"  https://example.com/path?q#f  ", "example.com"},
    {"http://localhost:8080/", "localhost:8080"},
    {"https://user:pw@host.test:99/a@b", "host.test:99"},
    {"https://host.test/a@b", "host.test"},  // "@" after the first "/" is no user part
    {"./host.test:81", "host.test:81"},
    {"wss://[::1]:8443", "::1:8443"},
    {"https://[fe80::1]", "fe80::1"},
    {"example.com", "example.com"},  // a bare host typed into the site manager
    {"host.test:0", "host.test"},    // port 0 is no port
    {"host.test:00080", "host.test:80"},
    {"https://host.test:65535", "host.test:65535"},
    {"null", ""},
    {" NULL ", ""},
    {"https://", ""},
    {"", ""},
    {"https://host.test:65536", nullptr},  // not wrapped into port 0
    {"https://host.test:99999", nullptr},
    {"https://host.test:123456", nullptr},
    {"https://host.test:80a", nullptr},
    {"https://host.test:", nullptr},
    {"https://host.test:-1", nullptr},
    {"https://[::1", nullptr},
};

// Each case through the parser: its site text, or an error.
template <size_t N>
void CheckSiteCases(const TSiteCase (&cases)[N], std::string (*parse)(const std::string&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    if (c.Site) {
      EXPECT_EQ(parse(c.Url), c.Site);
    } else {
      EXPECT_THROW(parse(c.Url), EVelmoraError);
    }
  }
}

TEST(SiteTextTest, Table) {
  CheckSiteCases(kSiteCases, SiteTextOf);
  EXPECT_EQ(LowerSiteTextOf("https://Example.COM:8443"), "example.com:8443");
  EXPECT_EQ(LowerSiteTextOf("https://ÄB.test"), "Äb.test");  // only A-Z are lowered
}

// Origins as browsers send them: scheme, host, port and nothing more.
const TSiteCase kOriginCases[] = {
    {"https://Example.COM", "Example.COM"},
    {"  https://example.com:8443  ", "example.com:8443"},
    {"http://localhost:8080", "localhost:8080"},
    {"https://blocked.test.", "blocked.test"},  // a trailing dot names the same host
    {"https://blocked.test.:8443", "blocked.test:8443"},
    {"https://[::1]:8443", "::1:8443"},
    {"chrome-extension://abcdef", "abcdef"},
    {"https://host.test:0", "host.test"},
    {"null", ""},
    {"https://evil.com?@allowed.test", nullptr},
    {"https://evil.com#@allowed.test", nullptr},
    {"https://user@allowed.test", nullptr},
    {"https://evil.com/@allowed.test", nullptr},
    {"https://allowed.test/", nullptr},
    {"https://allowed.test/path", nullptr},
    {"https://allowed.test?q", nullptr},
    {"https://allowed.test:443/x", nullptr},
    {"https://allowed.test:44a", nullptr},
    {"https://allowed.test:", nullptr},
    {"https://allowed.test:65536", nullptr},
    {"https://a b.test", nullptr},
    {"https://a\\b.test", nullptr},
    {"https://", nullptr},
    {"https://.", nullptr},
    {"allowed.test", nullptr},
    {"://allowed.test", nullptr},
    {"1https://allowed.test", nullptr},
    {"https://[::1", nullptr},
    {"https://[::1]x", nullptr},
    {"https://[evil.com]", nullptr},
};

TEST(SiteTextTest, OriginTable) {
  CheckSiteCases(kOriginCases, OriginSiteTextOf);
  EXPECT_EQ(LowerOriginSiteTextOf("https://Example.COM.:8443"), "example.com:8443");
}

class SiteListsTest : public ::testing::Test {
 protected:
  std::string Dir() const { return FDir.Path() + "/"; }
  std::string Read(const char* name) const { return ReadWholeFile(Dir() + name); }
  bool Exists(const char* name) const { return std::filesystem::exists(Dir() + name); }
  void Write(const char* name, const std::string& content) { WriteWholeFile(Dir() + name, content); }

  TScratchDir FDir;
};

TEST_F(SiteListsTest, MigrationCreatesAndTakesOverOnce) {
  MigrateSiteLists(FDir.Path());
  EXPECT_TRUE(Exists("allow_list"));
  EXPECT_EQ(Read("allow_list"), "");
  EXPECT_EQ(Read("block_list"), "");

  TScratchDir other;
  WriteWholeFile(other.File("white_list"), "a.test\r\nb.test");
  WriteWholeFile(other.File("black_list"), "c.test\n");
  MigrateSiteLists(other.Path());
  EXPECT_EQ(ReadWholeFile(other.File("allow_list")), "a.test\r\nb.test");
  EXPECT_EQ(ReadWholeFile(other.File("block_list")), "c.test\n");
  EXPECT_TRUE(std::filesystem::exists(other.File("white_list")));
  // Once: an existing new list is never overwritten from the old one.
  WriteWholeFile(other.File("white_list"), "changed\n");
  MigrateSiteLists(other.Path());
  EXPECT_EQ(ReadWholeFile(other.File("allow_list")), "a.test\r\nb.test");
}

TEST_F(SiteListsTest, CheckDecides) {
  Write("allow_list", "EXAMPLE.com\rboth.test\r\nport.test:8443\ntrailing.test \nallowed.test\ndotted.test.:81\n");
  Write("block_list", "blocked.test\nboth.test\n\n");
  struct {
    const char* Origin;
    TSiteAccess Expected;
  } cases[] = {
      {"https://Example.COM", saAllow},
      {"https://example.com:8443", saAsk},  // needs an entry with the port
      {"https://port.test:8443", saAllow},
      {"https://port.test", saAsk},
      {"https://both.test", saAllow},  // the allow list wins
      {"https://blocked.test", saBlock},
      {"https://BLOCKED.test.", saBlock},  // a trailing dot is no other site
      {"https://dotted.test:81", saAllow},
      {"https://dotted.test.:81", saAllow},
      {"https://dotted.test", saAsk},
      {"https://allowed.test", saAllow},
      // Anything beyond scheme, host and port is no valid site: asked about (and the ask
      // refuses it), never taken for the host after an "@".
      {"https://evil.com?@allowed.test", saAsk},
      {"https://evil.com#@allowed.test", saAsk},
      {"https://BLOCKED.test/x", saAsk},
      {"https://trailing.test", saAsk},  // an entry with a trailing blank never matches
      {"https://unknown.test", saAsk},
      {"https://blocked.test:abc", saAsk},  // not a number: asked, not refused
      {"null", saAsk},                      // an empty entry in the list never admits it
      {"https://blocked.test:65536", saAsk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Origin);
    EXPECT_EQ(CheckSiteAccess(c.Origin, FDir.Path()), c.Expected);
  }
}

TEST_F(SiteListsTest, CheckAsksWhenListsCannotBeRead) {
  std::filesystem::create_directory(Dir() + "allow_list");  // a folder cannot be read as a list
  Write("block_list", "blocked.test\n");
  EXPECT_EQ(CheckSiteAccess("https://blocked.test", FDir.Path()), saAsk);
  EXPECT_EQ(CheckSiteAccess("https://x.test", Dir() + "missing/folder"), saAsk);
}

TEST_F(SiteListsTest, WriteAndAppendEndEveryEntryWithLF) {
  WriteSiteList(Dir() + "allow_list", {"a", "", "b"});
  EXPECT_EQ(Read("allow_list"), "a\n\nb\n");
  WriteSiteList(Dir() + "allow_list", {});
  EXPECT_EQ(Read("allow_list"), "");
  Write("block_list", "x\r\ny");
  AppendSiteToList(Dir() + "block_list", "z:1");
  EXPECT_EQ(Read("block_list"), "x\ny\nz:1\n");
  AppendSiteToList(Dir() + "new_list", "n");
  EXPECT_EQ(Read("new_list"), "n\n");
}

// The decisions given to AskSiteAccess's answer, in the order they came.
struct TDecisions {
  std::vector<bool> Given;
  std::function<void(bool)> Answer() {
    return [this](bool allowed) { Given.push_back(allowed); };
  }
};

// Nothing is decided inside the call: the answer comes with the posted step, after the store.
TEST_F(SiteListsTest, AskRemembersOnlyWhenChecked) {
  TPromptsScope prompts;
  prompts->AnswerSite(true, false);
  prompts->AnswerSite(true, true);
  prompts->AnswerSite(false, true);
  prompts->AnswerSite(false, false);
  TDecisions decisions;
  for (const char* origin : {"https://One.test", "https://Two.test:81", "https://three.test", "https://four.test"})
    AskSiteAccess(origin, FDir.Path(), nullptr, decisions.Answer());
  EXPECT_TRUE(decisions.Given.empty());
  EXPECT_FALSE(Exists("allow_list"));
  EXPECT_EQ(prompts->RunPosted(), 4u);
  EXPECT_EQ(decisions.Given, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(prompts->SitesAsked(), (std::vector<std::string>{"one.test", "two.test:81", "three.test", "four.test"}));
  EXPECT_EQ(Read("allow_list"), "two.test:81\n");
  EXPECT_EQ(Read("block_list"), "three.test\n");
  EXPECT_TRUE(prompts->Asked().empty());
}

// The page that asked went away while the form was open: whatever the answer, it is refused
// and nothing is stored; a question withdrawn before it is asked is not shown at all.
TEST_F(SiteListsTest, AWithdrawnQuestionRefusesAndStoresNothing) {
  TPromptsScope prompts;
  auto withdrawal = std::make_shared<TQuestionWithdrawal>();
  prompts->AnswerSite(true, true);
  TDecisions decisions;
  AskSiteAccess("https://gone.test", FDir.Path(), withdrawal, decisions.Answer());
  withdrawal->Withdraw();
  EXPECT_EQ(prompts->RunPosted(), 1u);
  EXPECT_EQ(decisions.Given, std::vector<bool>{false});
  EXPECT_EQ(prompts->SitesAsked(), std::vector<std::string>{"gone.test"});
  EXPECT_FALSE(Exists("allow_list"));
  EXPECT_FALSE(Exists("block_list"));
  AskSiteAccess("https://gone.test", FDir.Path(), withdrawal, decisions.Answer());
  EXPECT_EQ(prompts->RunPosted(), 1u);
  EXPECT_EQ(decisions.Given, (std::vector<bool>{false, false}));
  EXPECT_EQ(prompts->SitesAsked().size(), 1u);
}

TEST_F(SiteListsTest, AskNeverStoresAnEmptySite) {
  TPromptsScope prompts;
  prompts->AnswerSite(true, true);
  TDecisions decisions;
  AskSiteAccess("null", FDir.Path(), nullptr, decisions.Answer());
  prompts->RunPosted();
  EXPECT_EQ(decisions.Given, std::vector<bool>{true});
  EXPECT_EQ(prompts->SitesAsked(), std::vector<std::string>{""});
  EXPECT_FALSE(Exists("allow_list"));
}

TEST_F(SiteListsTest, AskRaisesBeforeAskingForABadPort) {
  TPromptsScope prompts;
  TDecisions decisions;
  EXPECT_THROW(AskSiteAccess("https://x.test:port", FDir.Path(), nullptr, decisions.Answer()), EVelmoraError);
  EXPECT_THROW(AskSiteAccess("https://evil.com?@allowed.test", FDir.Path(), nullptr, decisions.Answer()),
               EVelmoraError);
  EXPECT_EQ(prompts->RunPosted(), 0u);
  EXPECT_TRUE(prompts->SitesAsked().empty());
  EXPECT_TRUE(decisions.Given.empty());
}

TEST_F(SiteListsTest, AskShowsAWriteFailureAndKeepsTheAnswer) {
  TPromptsScope prompts;
  prompts->AnswerSite(true, true);
  std::filesystem::create_directory(Dir() + "allow_list");  // neither readable nor replaceable as a file
  TDecisions decisions;
  AskSiteAccess("https://x.test", FDir.Path(), nullptr, decisions.Answer());
  prompts->RunPosted();
  EXPECT_EQ(decisions.Given, std::vector<bool>{true});
  ASSERT_EQ(prompts->Asked().size(), 1u);
  EXPECT_EQ(prompts->Asked()[0].Caption, "Velmora - Error");
  EXPECT_EQ(prompts->Asked()[0].Text.rfind("Cannot write to Allow/Block Lists: ", 0), 0u);
  EXPECT_EQ(prompts->Asked()[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(prompts->Asked()[0].Buttons, mbOK);
}

}  // namespace
