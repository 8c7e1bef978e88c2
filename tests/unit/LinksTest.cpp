/*
 * Checks which link targets may be handed to the system. AddressForSystem gives an address only
 * when the user clicked or pressed a key, and only for http or https with a host and plain ASCII,
 * or for mailto. For mail it keeps the recipients and the known header fields as they were
 * written. It removes every other field, every empty field and the fragment, and lowercases only
 * the mailto scheme.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Links.h"

namespace {

struct Case {
  const char* uri;
  // Empty when the link must go nowhere.
  std::optional<std::string> out;  // what goes to the system after a click
};

TEST(Links, OnlyWebAndMailAddressesGoOutAndMailLosesAttachments) {
  // Each of these refuses a web link: no host, no slash pair, another scheme, a space, a control
  // byte or a non-ASCII host. An http scheme keeps its letter case. Mail field names are matched
  // ignoring case and after percent-decoding, so an escaped attach is still removed. A name with a
  // broken escape or a NUL counts as unknown, and a field with no value is kept.
  const Case cases[] = {
      {"https://example.org/sursa?doc=1#p2", "https://example.org/sursa?doc=1#p2"},
      {"http://example.org/", "http://example.org/"},
      {"HTTPS://Example.org/x", "HTTPS://Example.org/x"},
      {"https:///cale", std::nullopt},
      {"https:example.org", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"data:text/html,<p>x</p>", std::nullopt},
      {"nolva-test:deschide", std::nullopt},
      {"blob:https://example.org/1", std::nullopt},
      {"", std::nullopt},
      {"example.org", std::nullopt},
      {"https://example.org/a b", std::nullopt},
      {"https://example.org/\x01", std::nullopt},
      {"https://exempl\xc4\x83.ro/", std::nullopt},
      // Mail: the recipients and the ordinary fields stay as they were.
      {"mailto:nolva@example.org", "mailto:nolva@example.org"},
      {"MailTo:a@example.org,b@example.org?subject=Salut",
       "mailto:a@example.org,b@example.org?subject=Salut"},
      {"mailto:a@example.org?to=b@example.org&cc=c@example.org&bcc=d@example.org&subject=S&body=B%"
       "20x"
       "&in-reply-to=%3Cid@example.org%3E",
       "mailto:a@example.org?to=b@example.org&cc=c@example.org&bcc=d@example.org&subject=S&body=B%"
       "20x"
       "&in-reply-to=%3Cid@example.org%3E"},
      {"mailto:?SUBJECT=x&Body=y", "mailto:?SUBJECT=x&Body=y"},
      {"mailto:a@example.org?%73ubject=x", "mailto:a@example.org?%73ubject=x"},
      // Anything else goes, however it is spelt.
      {"mailto:a@example.org?subject=x&attach=/etc/passwd&body=y",
       "mailto:a@example.org?subject=x&body=y"},
      {"mailto:a@example.org?attach=/etc/passwd&subject=x", "mailto:a@example.org?subject=x"},
      {"mailto:a@example.org?ATTACHMENT=%2Fhome&Attach=x", "mailto:a@example.org"},
      {"mailto:a@example.org?%61ttach=/etc/passwd", "mailto:a@example.org"},
      {"mailto:a@example.org?%41TTACH%4dENT=/etc/passwd", "mailto:a@example.org"},
      {"mailto:a@example.org?x-unknown=1&subject=s", "mailto:a@example.org?subject=s"},
      {"mailto:a@example.org?to%00=b@example.org", "mailto:a@example.org"},
      {"mailto:a@example.org?%zzsubject=x&%6=y", "mailto:a@example.org"},
      {"mailto:a@example.org?subject", "mailto:a@example.org?subject"},
      {"mailto:a@example.org?&&subject=x&", "mailto:a@example.org?subject=x"},
      {"mailto:a@example.org?subject=x#&attach=y", "mailto:a@example.org?subject=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The second argument tells that the user clicked or pressed a key; here it always does.
    EXPECT_EQ(nolva::AddressForSystem(c.uri, true), c.out);
  }
}

// The same addresses that are accepted with the user's action give nothing without it.
TEST(Links, NothingGoesOutWithoutTheUsersClickOrKey) {
  for (const char* uri : {"https://example.org/", "http://example.org/", "mailto:a@example.org"}) {
    SCOPED_TRACE(uri);
    EXPECT_TRUE(nolva::AddressForSystem(uri, true).has_value());
    EXPECT_EQ(nolva::AddressForSystem(uri, false), std::nullopt);
  }
}

}  // namespace
