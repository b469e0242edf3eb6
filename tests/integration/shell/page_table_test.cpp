// The embedded page table as built from ui/: exact keys, whole files, digests that match the
// scripts as served, and nothing for a damaged stream.
#include "shell/page_table.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "shell/page_serving.h"
#include "support/temp_dir.h"

namespace agent::shell {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string sha256_source(const std::string& data) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()), gssize(data.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

const std::string kKeys[] = {"/index.html", "/mini-timer.html", "/assets/main-DEMLqOGZ.js",
                             "/assets/main-BAECDhvm.css"};

TEST(PageTable, HoldsTheFourFilesUnderTheirExactKeys) {
  const PageTable& t = embedded_page_table();
  ASSERT_EQ(t.entries.size(), 4u);
  for (const auto& key : kKeys) {
    auto body = asset_lookup(t, key);
    ASSERT_TRUE(body) << key;
    EXPECT_FALSE(body->empty()) << key;
  }
  auto mini = asset_lookup(t, "/mini-timer.html");
  EXPECT_EQ(text(*mini), test::read_file(std::string(AGENT_SOURCE_DIR) + "/ui/mini-timer.html"));
  auto index = text(*asset_lookup(t, "/index.html"));
  EXPECT_NE(index.find("/assets/main-DEMLqOGZ.js"), std::string::npos);
  EXPECT_NE(index.find("/assets/main-BAECDhvm.css"), std::string::npos);
  EXPECT_NE(index.find("id=\"app\""), std::string::npos);
}

TEST(PageTable, FindsNothingForKeysThatOnlyResembleOne) {
  const PageTable& t = embedded_page_table();
  for (const char* key : {"index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "/index.html ",
                          "/%69ndex.html", "", "/"}) {
    EXPECT_FALSE(asset_lookup(t, key)) << key;
  }
}

TEST(PageTable, EveryLookupGivesANewEqualBuffer) {
  auto a = asset_lookup(embedded_page_table(), "/assets/main-DEMLqOGZ.js");
  auto b = asset_lookup(embedded_page_table(), "/assets/main-DEMLqOGZ.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->data(), b->data());
}

TEST(PageTable, DigestsMatchTheScriptsAsServed) {
  const PageTable& t = embedded_page_table();
  std::string js = text(*asset_lookup(t, "/assets/main-DEMLqOGZ.js"));
  std::string mini = text(*asset_lookup(t, "/mini-timer.html"));
  // The inline script, found by hand: std::regex recurses once per character and overflows
  // the stack on a script of this size in an instrumented build.
  const auto open = mini.find("<script>");
  ASSERT_NE(open, std::string::npos);
  const auto begin = open + std::string("<script>").size();
  const auto end = mini.find("</script>", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string inline_script = mini.substr(begin, end - begin);

  auto index_hashes = script_hashes_for_page(t, "/index.html");
  ASSERT_EQ(index_hashes.size(), 1u);
  EXPECT_EQ(index_hashes[0].source, sha256_source(js));
  EXPECT_EQ(index_hashes[0].source.size(), 53u);

  auto mini_hashes = script_hashes_for_page(t, "/mini-timer.html");
  ASSERT_EQ(mini_hashes.size(), 2u);
  EXPECT_EQ(mini_hashes[0].source, index_hashes[0].source);
  EXPECT_EQ(mini_hashes[1].source, sha256_source(inline_script));
  for (const auto& h : mini_hashes) EXPECT_EQ(h.kind, PageHash::Kind::Script);

  EXPECT_EQ(script_hashes_for_page(t, "/assets/main-DEMLqOGZ.js").size(), 1u);
  EXPECT_EQ(script_hashes_for_page(t, "/nothing.html").size(), 1u);
}

TEST(PageTable, ADamagedStreamGivesNothingLikeAMissingKey) {
  const PageTable& real = embedded_page_table();
  const PageEntry& mini = real.entries[3];
  ASSERT_EQ(mini.key, "/mini-timer.html");
  std::vector<unsigned char> garbage(mini.stream.begin(), mini.stream.end());
  for (std::size_t i = 0; i < garbage.size(); i += 7) garbage[i] ^= 0x5a;
  const PageEntry entries[] = {
      {"/cut.html", mini.stream.first(mini.stream.size() / 2)},
      {"/empty.html", {}},
      {"/garbage.html", garbage},
      {"/whole.html", mini.stream},
  };
  PageTable t{entries, {}, {}};
  EXPECT_FALSE(asset_lookup(t, "/cut.html"));
  EXPECT_FALSE(asset_lookup(t, "/empty.html"));
  EXPECT_FALSE(asset_lookup(t, "/garbage.html"));
  EXPECT_TRUE(asset_lookup(t, "/whole.html"));
  EXPECT_FALSE(asset_lookup(PageTable{}, "/index.html"));
}

TEST(PageServing, FormsKeysFromRequestPaths) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/mini-timer.html/", "/mini-timer.html"},
      {"/mini%2Dtimer.html", "/mini-timer.html"},
      {"/assets/main-DEMLqOGZ.js", "/assets/main-DEMLqOGZ.js"},
      {"/a%zz", "/a%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_key_from_path(c.path), c.key) << c.path;
}

TEST(PageServing, FallsBackToHtmlThenIndexThenTheMainPage) {
  const PageTable& t = embedded_page_table();
  struct Case {
    const char* path;
    const char* served;
    const char* type;
  } cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/mini-timer", "/mini-timer.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/settings/deep/link", "/index.html", "text/html"},
      {"/assets/main-DEMLqOGZ.js", "/assets/main-DEMLqOGZ.js", "text/javascript"},
      {"/assets/main-BAECDhvm.css", "/assets/main-BAECDhvm.css", "text/css"},
  };
  for (const auto& c : cases) {
    auto f = find_page(t, c.path);
    ASSERT_TRUE(f) << c.path;
    EXPECT_EQ(f->key, c.served) << c.path;
    EXPECT_EQ(f->media_type, c.type) << c.path;
  }
  // A directory-like key finds its own index page before the main one.
  const PageEntry& mini = t.entries[3];
  const PageEntry entries[] = {{"/docs/index.html", mini.stream}};
  PageTable docs{entries, {}, {}};
  ASSERT_TRUE(find_page(docs, "/docs"));
  EXPECT_EQ(find_page(docs, "/docs")->key, "/docs/index.html");
  EXPECT_FALSE(find_page(docs, "/other"));
}

TEST(PageServing, FillsEachNoncePlaceholderWithItsOwnNumber) {
  std::string html =
      "<style nonce=\"__PELMITRAX_STYLE_NONCE__\"></style>"
      "<style nonce=\"__PELMITRAX_STYLE_NONCE__\"></style>";
  std::uint64_t next = 18446744073709551610ull;
  auto nonces = fill_style_nonces(html, [&] { return next++; });
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_EQ(html,
            "<style nonce=\"18446744073709551610\"></style><style "
            "nonce=\"18446744073709551611\"></style>");
  EXPECT_NE(random_nonce(), random_nonce());
}

TEST(PageServing, AddsDigestsToScriptSrcAndNoncesToStyleSrc) {
  std::string base =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "data:; connect-src 'self' ipc: http://ipc.localhost";
  std::vector<PageHash> hashes = {{PageHash::Kind::Script, "'sha256-A'"},
                                  {PageHash::Kind::Script, "'sha256-B'"}};
  EXPECT_EQ(page_csp(base, hashes, {7, 8}),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' "
            "'unsafe-inline' 'nonce-7' 'nonce-8'; img-src 'self' data:; connect-src 'self' ipc: "
            "http://ipc.localhost");
  // Nothing to add leaves the policy as written.
  EXPECT_EQ(page_csp(base, {}, {}), base);
}

}  // namespace
}  // namespace agent::shell
