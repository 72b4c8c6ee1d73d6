// The catalogue of failure lines against the documented table, the run's
// record of its failure, and libpng's held lines.
#include "os/failures.h"
#include "os/messages.h"
#include "png/held_messages.h"
#include "png/png_guard.h"

#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The document whose table lists the standard-output messages.
constexpr const char* message_table_document = VOSTREL_TEST_DATA "/../../docs/usage.md";
// Compared with whole lines of the document, so a change to the table's header there, even in its
// spacing, has to be made here too.
constexpr const char* message_table_header = "| message on standard output | meaning |";

// The `quoted` texts in the first column of the table's rows.
std::set<std::string> documented_messages() {
  // A document that cannot be opened gives no lines and so an empty set, which the catalogue test
  // reports as a missing table.
  std::ifstream in(message_table_document);
  std::set<std::string> quoted;
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line == message_table_header) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    // The table ends at the first line that does not start with a bar. The row of dashes under the
    // header passes through here but has no backquotes, so it adds nothing.
    if (line.empty() || line[0] != '|') break;
    // The text between the first two bars. From "| `a` or `b` | x |" it takes " `a` or `b` ", and
    // the loop below then adds a and b. A backquote without a partner ends the row.
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    for (std::size_t at = first.find('`'); at != std::string::npos;) {
      const std::size_t end = first.find('`', at + 1);
      if (end == std::string::npos) break;
      quoted.insert(first.substr(at + 1, end - at - 1));
      at = first.find('`', end + 1);
    }
  }
  return quoted;
}

TEST(failure_catalogue, every_line_is_in_the_documented_table) {
  const std::set<std::string> documented = documented_messages();
  ASSERT_FALSE(documented.empty()) << "no table under \"" << message_table_header << "\" in "
                                   << message_table_document;
  // Starts at 1 to pass over none, whose text is empty, and runs up to count, so a line added
  // between the two is checked here without a change to the test.
  for (int i = 1; i < int(vostrel::failure_line::count); ++i) {
    const std::string text = vostrel::failure_text(vostrel::failure_line(i));
    EXPECT_FALSE(text.empty()) << "line " << i << " has no text";
    EXPECT_EQ(documented.count(text), 1u) << '"' << text << "\" is not in the table";
  }
}

TEST(failure_catalogue, texts_are_distinct_and_none_has_none) {
  EXPECT_STREQ(vostrel::failure_text(vostrel::failure_line::none), "");
  std::set<std::string> seen;
  for (int i = 1; i < int(vostrel::failure_line::count); ++i)
    EXPECT_TRUE(seen.insert(vostrel::failure_text(vostrel::failure_line(i))).second) << i;
}

TEST(failure_record, says_each_line_and_keeps_the_first) {
  vostrel::failure_record record;
  ::testing::internal::CaptureStdout();
  {
    // Failures go into the record while this object lives; the end of the block stops that, not
    // the printing.
    vostrel::recording_failures recording(record);
    // The result is false, so a failing function can say its line and return in one statement.
    EXPECT_FALSE(vostrel::say_failure(vostrel::failure_line::libpng_read_error));
    vostrel::say_failure(vostrel::failure_line::malloc_failed);
  }
  // No longer recorded here, though still said.
  vostrel::say_failure(vostrel::failure_line::fopen_failed);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "libpng read error\nmalloc() failed\nfopen() failed\n");
  EXPECT_TRUE(record.failed());
  // The later malloc() line was said as well but did not replace the first one.
  EXPECT_EQ(record.first(), vostrel::failure_line::libpng_read_error);
}

// Warnings enough to fill their room, then an error on a file of a long name:
// the error is the line that matters, and comes out whatever was dropped.
TEST(held_messages, keep_the_error_after_warnings_fill_their_room) {
  vostrel::set_run_messages("vostrel", false);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  ASSERT_NE(png, nullptr);
  static vostrel::held_messages held;
  // The object is static, so it would keep its lines if the test ran again in the same process.
  held.length = 0;
  const std::string path = "frames/" + std::string(2000, 'f') + ".png";
  {
    // The inner block ends the holding before the png struct it was given is destroyed.
    vostrel::holding_messages holding(png, held);
    held.path = path.c_str();
    for (int i = 0; i < 400; ++i) png_warning(png, ("warning number " + std::to_string(i)).c_str());
    // png_error() does not return to its caller; png_guarded() catches the jump and reports it as
    // false.
    EXPECT_FALSE(vostrel::png_guarded(png, [png] { png_error(png, "the last word"); }));
  }
  png_destroy_write_struct(&png, nullptr);
  ::testing::internal::CaptureStderr();
  vostrel::print_held(held);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("libpng warning: warning number 0\n"), std::string::npos);
  // Warning 0 came out and warning 399 did not: when the room is full the newer warnings are
  // dropped and the older ones stay.
  EXPECT_EQ(err.find("libpng warning: warning number 399\n"), std::string::npos);
  const std::string error_line = "vostrel: \"" + path + "\": the last word\n";
  // Without this, a shorter output would wrap the unsigned subtraction below.
  ASSERT_GE(err.size(), error_line.size());
  EXPECT_EQ(err.substr(err.size() - error_line.size()), error_line);
}

}  // namespace
