/*
 * Parameterised checks that AdmitHostStart accepts only "AUTO" followed by one edition code, once
 * empty arguments are dropped. The keyword's case is ignored, and the edition comes back with only
 * ASCII a–z upper-cased and the QZE flag set when that result is "QZE". Each row of kCases becomes
 * one test named after its name field.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Admission.h"

namespace {

// One row: args leaves out the program path, and a nullopt edition means the list must be refused.
struct Case {
  const char* name;
  std::vector<const char*> args;       // after the program path
  std::optional<std::string> edition;  // nullopt: refused
};

// Found by googletest through argument-dependent lookup, so a failing row prints its name instead
// of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class AdmissionTest : public testing::TestWithParam<Case> {};

TEST_P(AdmissionTest, DecidesOnTheWholeArgumentList) {
  const Case& c = GetParam();
  const auto start = nolva::AdmitHostStart(c.args);
  // Asserted first so that *c.edition below is only read when both sides hold a value.
  ASSERT_EQ(start.has_value(), c.edition.has_value());
  if (start) {
    EXPECT_EQ(start->editionCode, *c.edition);
    // The flag follows the upper-cased code: "qze" becomes "QZE", so the flag is true, while "
    // QZE" or "QZEX" leave it false.
    EXPECT_EQ(start->QZE, *c.edition == "QZE");
  }
}

const Case kCases[] = {
    {"NoArguments", {}, std::nullopt},
    {"AutoAlone", {"AUTO"}, std::nullopt},
    {"ThirdArgument", {"AUTO", "QZE", "X"}, std::nullopt},
    {"AutoWithMoreLetters", {"AUTOX", "QZE"}, std::nullopt},
    {"AutoWithLeadingBlank", {" AUTO", "QZE"}, std::nullopt},
    {"OtherKeyword", {"MANUAL", "QZE"}, std::nullopt},
    {"EditionOnly", {"QZE"}, std::nullopt},
    {"EmptyAfterAutoIsSkipped", {"AUTO", ""}, std::nullopt},
    {"OnlyEmpties", {"", ""}, std::nullopt},
    {"Host", {"AUTO", "QZE"}, "QZE"},
    {"LowerCase", {"auto", "qze"}, "QZE"},
    {"MixedCase", {"AuTo", "qZe"}, "QZE"},
    {"OtherEdition", {"AUTO", "QZC"}, "QZC"},
    {"EditionIsUpperCased", {"AUTO", "abc-1"}, "ABC-1"},
    {"EmptyBetweenIsSkipped", {"AUTO", "", "QZE"}, "QZE"},
    {"EmptyFirstIsSkipped", {"", "AUTO", "QZE"}, "QZE"},
    {"EditionWithLeadingBlankIsAnotherEdition", {"AUTO", " QZE"}, " QZE"},
    {"EditionPrefixIsAnotherEdition", {"AUTO", "QZEX"}, "QZEX"},
    {"EditionWithBlankInside", {"AUTO", "Q ZE"}, "Q ZE"},
    // Only a-z are upper-cased: other letters stay as they are.
    {"NonAsciiLettersUnchanged", {"AUTO", "qzé"}, "QZé"},
    {"DotlessIIsNotI", {"AUTO", "\xC4\xB1"}, "\xC4\xB1"},
    {"InvalidUtf8", {"AUTO", "\xFF\xFEqze"}, "\xFF\xFEQZE"},
};

// The name generator returns each row's name; googletest needs these to be unique identifiers,
// which the table's names are.
INSTANTIATE_TEST_SUITE_P(Table, AdmissionTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

// Only bytes a–z change: the neighbours `, {, }, @ and the UTF-8 bytes of é stay as they were.
TEST(AsciiUpper, TouchesOnlyAsciiLowerCase) {
  EXPECT_EQ(nolva::AsciiUpper("az{}`@AZ09 \xC3\xA9"), "AZ{}`@AZ09 \xC3\xA9");
}

}  // namespace
