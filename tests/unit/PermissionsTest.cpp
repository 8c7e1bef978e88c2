/*
 * Tests the permission prompt. PermissionQuestion builds the question from a kind and a requester:
 * a site string, or a PermissionRequester whose flag says whether the site is known.
 * PermissionSite reduces a URI to its host, gives a fixed name for the local page file, or falls
 * back to a text for an unknown page. PermissionMemory keeps an answer per kind and requester.
 */
#include <gtest/gtest.h>

#include "Permissions.h"

namespace {

using nolva::PermissionKind;

TEST(Permissions, TheQuestionNamesWhatAndWhichSite) {
  EXPECT_EQ(nolva::PermissionQuestion(PermissionKind::Microphone, "exemplu.ro"),
            "exemplu.ro cere accesul la microfon. Permiteți?");
  EXPECT_EQ(nolva::PermissionQuestion(PermissionKind::Location, "pagina asistentului Nolva"),
            "pagina asistentului Nolva cere accesul la locația dumneavoastră. Permiteți?");
}

// With the flag false, the question adds that the page or a site included in it asked, and that
// which one is unknown; with the flag true it reads as for a plain site.
TEST(Permissions, AnUnnamedRequesterIsSaidToBeThePageOrAFrameInIt) {
  EXPECT_EQ(
      nolva::PermissionQuestion(PermissionKind::Location,
                                nolva::PermissionRequester{"pagina asistentului Nolva", false}),
      "pagina asistentului Nolva (sau un site inclus în pagină, nu se știe care) cere accesul "
      "la locația dumneavoastră. Permiteți?");
  EXPECT_EQ(nolva::PermissionQuestion(PermissionKind::WebsiteData,
                                      nolva::PermissionRequester{"exemplu.ro", true}),
            "exemplu.ro cere accesul la datele salvate ale site-ului. Permiteți?");
}

TEST(Permissions, TheSiteIsTheHostOrTheLocalPage) {
  // The scheme, port, path and query are all dropped, leaving the host alone.
  EXPECT_EQ(nolva::PermissionSite("https://agent.example.com:8443/chat?x=1"), "agent.example.com");
  EXPECT_EQ(nolva::PermissionSite("file:///opt/host/Nolva.html"), "pagina asistentului Nolva");
  // Empty input and input that does not parse as a URI give the same fallback text.
  EXPECT_EQ(nolva::PermissionSite(""), "o pagină necunoscută");
  EXPECT_EQ(nolva::PermissionSite("not a uri"), "o pagină necunoscută");
}

TEST(Permissions, AnAnswerHoldsForThatKindAndSiteOnly) {
  nolva::PermissionMemory memory;
  EXPECT_EQ(memory.Answer(PermissionKind::Camera, "a.ro"), std::nullopt);
  memory.Remember(PermissionKind::Camera, "a.ro", false);
  memory.Remember(PermissionKind::Notifications, "a.ro", true);
  EXPECT_EQ(memory.Answer(PermissionKind::Camera, "a.ro"), false);
  EXPECT_EQ(memory.Answer(PermissionKind::Notifications, "a.ro"), true);
  EXPECT_EQ(memory.Answer(PermissionKind::Camera, "b.ro"), std::nullopt);
}

TEST(Permissions, AnAnswerToAnUnnamedRequesterNeverCountsForANamedOne) {
  const nolva::PermissionRequester unnamed{"a.ro", false};
  const nolva::PermissionRequester named{"a.ro", true};
  nolva::PermissionMemory memory;
  memory.Remember(PermissionKind::Location, unnamed, true);
  EXPECT_EQ(memory.Answer(PermissionKind::Location, unnamed), true);
  EXPECT_EQ(memory.Answer(PermissionKind::Location, named), std::nullopt);
  // A plain site string is not matched by the answer given to the unnamed requester.
  EXPECT_EQ(memory.Answer(PermissionKind::Location, "a.ro"), std::nullopt);
  memory.Remember(PermissionKind::Location, named, false);
  // Storing the named answer leaves the unnamed one as it was, so the two stay apart in both
  // directions.
  EXPECT_EQ(memory.Answer(PermissionKind::Location, unnamed), true);
  EXPECT_EQ(memory.Answer(PermissionKind::Location, named), false);
}

}  // namespace
