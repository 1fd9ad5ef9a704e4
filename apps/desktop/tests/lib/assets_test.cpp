/*
 * These tests build an asset table from folders written to disk and compare what lookups and
 * responses return with the bytes that went in. Dist writes a small web build and keeps its texts.
 * build_asset_table reads the folder, lookup_asset resolves a path to an entry, and serve_asset
 * adds status, content type and page policy. The digests in the policy are compared with those of
 * the openssl command line. The last test runs the embedding program as a separate process and
 * searches the source it writes.
 */
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "velmora/desktop/lib/asset_builder.hpp"
#include "velmora/desktop/lib/settings.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// A Vite-like output folder: one document, one hashed script, one hashed style sheet, maybe an
// inline script in the document.
struct Dist {
    testsupport::TempDir dir;
    std::string script, style, html;
    Dist(const std::string& js_name, const std::string& css_name, const std::string& inline_script) {
        // The non-ASCII text makes the byte count differ from the character count, so a body or
        // digest taken over anything but the raw UTF-8 bytes would not match.
        script = "console.log('" + js_name + " 你好');\n";
        style = "body{color:#123}";
        html = "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><title>Velmora</title>"
               "<script type=\"module\" crossorigin src=\"/assets/" + js_name + "\"></script>"
               "<link rel=\"stylesheet\" crossorigin href=\"/assets/" + css_name + "\">" +
               (inline_script.empty() ? "" : "<script>" + inline_script + "</script>") +
               "</head><body><div id=\"root\"></div></body></html>\n";
        write_file(dir / "index.html", html);
        // Nothing here creates the assets folder, so write_file has to make missing parent
        // folders.
        write_file(dir / "assets" / js_name, script);
        write_file(dir / "assets" / css_name, style);
    }
};

// The digest as the openssl command line prints it, to check ours independently.
std::string openssl_digest(const fs::path& file) {
    // A policy digest is the base64 of the raw 32 bytes, hence -binary; the hex form would never
    // match. The path is in single quotes, so it must not hold one itself.
    std::string cmd = "openssl dgst -sha256 -binary '" + file.string() + "' | base64";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    // If popen fails, the result is an empty string, and the policy comparison then fails instead
    // of being skipped.
    if (p) pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(Assets, LookupFallbacksTypesAndPolicyOnTwoBuilds) {
    const std::string policy = default_desktop_settings().page_policy;
    Dist a("index-DEgQF2qy.js", "index-BEkzQb9F.css", "");
    Dist b("index-Zz81Qa_x.js", "index-Q0q1Abcd.css", "window.boot=1;");
    // Build a has only the script file, build b also an inline script, so the digest list is seen
    // with one entry and with two.
    for (Dist* dist : {&a, &b}) {
        auto built = build_asset_table(dist->dir.path());
        ASSERT_TRUE(built) << built.error().display();
        AssetTable table = built->view();
        // Any path without an asset of its own gets the root document, even one with a file
        // extension such as /missing.js, so page routes work when opened directly.
        for (const char* path : {"", "/", "index.html", "/index.html", "/tasks/x/result", "/tasks", "/missing.js"}) {
            auto r = lookup_asset(table, path);
            ASSERT_TRUE(r) << path;
            EXPECT_EQ(r->key, "/index.html") << path;
            EXPECT_EQ(r->bytes, dist->html) << path;
        }
        // The iterator is dereferenced without a test for the end: Dist must have written a .js
        // file into assets.
        fs::path js = *std::find_if(fs::directory_iterator(dist->dir / "assets"), fs::directory_iterator{},
                                    [](auto& e) { return e.path().extension() == ".js"; });
        std::string js_key = "/assets/" + js.filename().string();
        // The last 11 characters are the hash and extension, as in "DEgQF2qy.js" (8 + 3). Cutting
        // them leaves "/assets/index-", to which the style sheet's own hash is added.
        std::string css_key = js_key.substr(0, js_key.size() - 11) + (dist == &a ? "BEkzQb9F.css" : "Q0q1Abcd.css");

        AssetResponse css = serve_asset(table, css_key, policy);
        EXPECT_EQ(css.status, 200);
        EXPECT_EQ(css.content_type, "text/css; charset=utf-8");
        EXPECT_EQ(css.body, dist->style);
        // The policy belongs to documents; a style sheet is answered with an empty one.
        EXPECT_EQ(css.policy, "");
        AssetResponse script = serve_asset(table, js_key.substr(1), policy);  // a key without "/" gets one
        EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
        EXPECT_EQ(script.body, dist->script);

        AssetResponse doc = serve_asset(table, "/tasks/x/result", policy);
        EXPECT_EQ(doc.content_type, "text/html; charset=utf-8");
        std::string expected_src = "script-src 'self' 'sha256-" + openssl_digest(js) + "'";
        if (dist == &b) {
            // The table is already built, so this extra file does not enter it. It holds exactly
            // the text between the script tags, with no newline, because that is what the digest
            // covers.
            write_file(b.dir / "inline.js", "window.boot=1;");
            expected_src += " 'sha256-" + openssl_digest(b.dir / "inline.js") + "'";
        }
        // The added ";" pins the end of the directive: no further source may follow the expected
        // digests, and the script file's digest comes before the inline one.
        EXPECT_NE(doc.policy.find(expected_src + ";"), std::string::npos) << doc.policy;
        EXPECT_NE(doc.policy.find("connect-src 'self';"), std::string::npos);
        EXPECT_EQ(doc.policy.find("ipc:"), std::string::npos);
    }
}

TEST(Assets, BytesRoundTripAndNothingElseMatches) {
    testsupport::TempDir dir;
    std::string binary;
    // The product's low byte moves by 239 each step (0, 239, 222, ...) and passes through all 256
    // values, zero included, before repeating. The repetition is what lets the compressed size
    // below fall under the original.
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xff));
    write_file(dir / "img" / "logo.png", binary);
    write_file(dir / "empty.txt", "");
    // The only index.html is in a subfolder; one at the root would turn the 404 below into a
    // fallback.
    write_file(dir / "docs" / "index.html", "<p>docs</p>");
    auto built = build_asset_table(dir.path());
    ASSERT_TRUE(built);
    AssetTable table = built->view();
    EXPECT_EQ(lookup_asset(table, "/img/logo.png")->bytes, binary);
    // Index 2 relies on the assets being in key order: /docs/index.html, /empty.txt,
    // /img/logo.png.
    EXPECT_LT(table.assets[2].brotli.size(), binary.size());
    EXPECT_EQ(lookup_asset(table, "/empty.txt")->bytes, "");
    EXPECT_EQ(lookup_asset(table, "/docs/")->key, "/docs/index.html");
    EXPECT_EQ(lookup_asset(table, "/docs")->key, "/docs/index.html");
    // Without an index.html nothing else falls back: an error response.
    AssetResponse missing = serve_asset(table, "/nope", "default-src 'self'");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.policy, "");
    // This document has no scripts, so the given policy comes back with no digest added.
    EXPECT_EQ(serve_asset(table, "/docs/index.html", "script-src 'self'").policy, "script-src 'self'");
}

TEST(Assets, InlineScriptsAreThoseWithoutSource) {
    // The tag name matches in either case, and src counts when unquoted, after a newline or with
    // spaces round the equals sign. data-src is not src, so b() is reported, and an empty script
    // still yields an entry.
    EXPECT_EQ(inline_scripts("<SCRIPT type=module>a()</SCRIPT><script src=x.js></script><script\nsrc = 'y'></script>"
                             "<script data-src=1>b()</script><script></script>"),
              (std::vector<std::string>{"a()", "b()", ""}));
}

TEST(Assets, EmbedProgramWritesASourceNamingEveryKey) {
    Dist a("index-A1.js", "index-B2.css", "");
    testsupport::TempDir out;
    std::string cmd = std::string(VELMORA_EMBED_ASSETS_PATH) + " '" + a.dir.path().string() + "' '" +
                      (out / "assets.cpp").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string src = read_file(out / "assets.cpp");
    // The keys are searched with their double quotes, as string literals in the generated source.
    for (const char* key : {"\"/index.html\"", "\"/assets/index-A1.js\"", "\"/assets/index-B2.css\"", "'sha256-"})
        EXPECT_NE(src.find(key), std::string::npos) << key;
    // A missing input folder must give a non-zero exit status, so that a build calling the program
    // stops; its error text is dropped to keep the test output quiet.
    EXPECT_NE(std::system((std::string(VELMORA_EMBED_ASSETS_PATH) + " /nonexistent/dist " + (out / "x.cpp").string() +
                           " 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace velmora::desktop
