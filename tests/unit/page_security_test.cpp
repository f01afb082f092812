#include <gtest/gtest.h>

#include "app/PageSecurity.h"

using namespace harbseal;

// Hashes as `printf %s TEXT | openssl dgst -sha256 -binary | base64` gives them.
const char kAlert[] = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";     // alert(1)
const char kTwoLines[] = "'sha256-fhj3NzEbLcOy8mndeDlrA1HxT7Zu+oefdoyyMYGIPHg='";  // a LF b
const char kStyle[] = "'sha256-FcQqt3aNlV7AZnGV4zkQRVeCeJOxbMPnQSx258L803E='";     // body{color:red}

TEST(PageSecurity, InlineBlocksHashedAsBrowsersDo) {
  struct Case {
    const char* page;
    std::string scripts;
  } cases[] = {
      {"<p>no script</p>", ""},
      {"<script>alert(1)</script>", kAlert},
      {"<SCRIPT type=\"module\">alert(1)</Script >", kAlert},
      // The HTML parser makes CR LF and a lone CR into LF before the text is hashed.
      {"<script>a\r\nb</script><script>a\rb</script>", kTwoLines},
      {"<script>alert(1)</script><script>a\nb</script>", std::string(kAlert) + " " + kTwoLines},
      {"<scripts>alert(1)</scripts>", ""},
      {"<script>alert(1)", ""},  // never closed: runs nowhere
  };
  for (const auto& c : cases) EXPECT_EQ(inlineBlockHashes(c.page, "script"), c.scripts) << c.page;
  EXPECT_EQ(inlineBlockHashes("<style>body{color:red}</style><script>alert(1)</script>", "style"), kStyle);
}

TEST(PageSecurity, PolicyLoadsNothingAndTalksOnlyToTheAgent) {
  std::string policy = pageSecurityPolicy("<style>body{color:red}</style><script>alert(1)</script>", 9991);
  EXPECT_EQ(policy, std::string("default-src 'none'; script-src ") + kAlert + "; style-src " + kStyle +
                        "; img-src data:; connect-src wss://localhost:9991 wss://127.0.0.1:9991; "
                        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  std::string bare = pageSecurityPolicy("<cneter><H2>Harbseal is ready</H2></center>", 4464);
  EXPECT_NE(bare.find("script-src 'none'; style-src 'none';"), std::string::npos) << bare;
  EXPECT_NE(bare.find("wss://127.0.0.1:4464"), std::string::npos) << bare;
}
