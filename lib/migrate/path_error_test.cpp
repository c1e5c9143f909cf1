/*
 * Pins the exact texts of path, system and combined errors, and checks that their causes and codes
 * stay reachable through the wrapping.
 */
#include "migrate/path_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(PathError, TextIsOperationPathAndCause) {
  const errors::Error err = migrate::NewPathError("first", ".", migrate::ErrNotExist);
  EXPECT_EQ(err.Text(), "first .: file does not exist");
  EXPECT_TRUE(errors::Is(err, migrate::ErrNotExist));

  // EACCES takes SystemError's general branch, so its code has to be found beneath the path
  // wrapper.
  const migrate::PathError open{"open", "1_a.up.sql", migrate::SystemError(EACCES)};
  EXPECT_EQ(open.ToError().Text(), "open 1_a.up.sql: permission denied");
  EXPECT_EQ(errors::CodeIn(open.ToError(), migrate::kErrnoDomain), EACCES);
}

TEST(SystemError, LowerCaseTextAndMissingFileIdentity) {
  struct Case {
    int errnum;
    const char* text;
  };
  constexpr Case kCases[] = {
      {ENOENT, "no such file or directory"},
      {ENOTDIR, "not a directory"},
      {ENOTEMPTY, "directory not empty"},
      {EACCES, "permission denied"},
  };
  for (const Case& c : kCases) {
    const errors::Error err = migrate::SystemError(c.errnum);
    EXPECT_EQ(err.Text(), c.text);
    // The identity has to hold for ENOENT and fail for the other codes, so a match that is too
    // broad shows up as well.
    EXPECT_EQ(errors::Is(err, migrate::ErrNotExist), c.errnum == ENOENT) << c.text;
  }
}

TEST(CombineErrors, CountsAndListsEveryError) {
  EXPECT_EQ(migrate::CombineErrors({errors::New("a")}).Text(), "1 error occurred:\n\t* a\n\n");
  // The sentinel goes first because CombineErrors keeps the first error as the cause.
  const errors::Error both = migrate::CombineErrors({migrate::ErrNotExist, errors::New("b")});
  EXPECT_EQ(both.Text(), "2 errors occurred:\n\t* file does not exist\n\t* b\n\n");
  EXPECT_TRUE(errors::Is(both, migrate::ErrNotExist));
}

}  // namespace
