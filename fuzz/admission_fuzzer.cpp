// Fuzzes the admission of a start with arbitrary command lines. The input is
// cut at NUL bytes into arguments, as the kernel hands them to main(); any
// other byte (invalid UTF-8, controls, high bytes) stays inside an argument.
// The expected decision is worked out here again, as plainly as possible, and
// compared with the program's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Admission.h"

namespace {

struct Expected {
  std::string edition;
  bool QZE;
};

bool IsAutoKeyword(const std::string& arg) {
  static const char upper[] = "AUTO";
  static const char lower[] = "auto";
  if (arg.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (arg[i] != upper[i] && arg[i] != lower[i]) return false;
  }
  return true;
}

std::string UpperAsciiLetters(const std::string& arg) {
  std::string out;
  for (const char c : arg) {
    const auto byte = static_cast<unsigned char>(c);
    out += (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 32) : c;
  }
  return out;
}

std::optional<Expected> ExpectedDecision(const std::vector<std::string>& args) {
  std::vector<std::string> given;
  for (const auto& arg : args) {
    if (!arg.empty()) given.push_back(arg);
  }
  if (given.size() != 2 || !IsAutoKeyword(given[0])) return std::nullopt;
  Expected expected{UpperAsciiLetters(given[1]), false};
  expected.QZE = expected.edition == "QZE";
  return expected;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "admission differs from the expected decision: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  // Each argument in a heap block of its exact size, so that a read past
  // its terminating NUL is caught by the address sanitizer.
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<const char*> argv;
  for (const auto& arg : args) {
    blocks.push_back(std::make_unique<char[]>(arg.size() + 1));
    std::memcpy(blocks.back().get(), arg.c_str(), arg.size() + 1);
    argv.push_back(blocks.back().get());
  }

  const auto got = nolva::AdmitHostStart(std::span<const char* const>(argv));
  const auto want = ExpectedDecision(args);
  if (got.has_value() != want.has_value()) Fail(want ? "refused" : "admitted");
  if (got) {
    if (got->editionCode != want->edition) Fail("edition code");
    if (got->QZE != want->QZE) Fail("QZE");
  }
  return 0;
}
