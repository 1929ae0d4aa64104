// End to end: the built program in a fresh folder, for each state the output file can be in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "test_support.h"

namespace varnel::testing {
namespace {

class Program : public ::testing::Test {
 protected:
  [[nodiscard]] std::string output() const { return directory_.file("varnel.d"); }
  ChildResult run(ChildOptions options = {}) {
    options.directory = directory_.path();
    return run_program(options);
  }

  TemporaryDirectory directory_;
};

void expect_success(const ChildResult& result) {
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(result.standard_output, "");
}

void expect_abort(const ChildResult& result, const std::string& standard_error) {
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.standard_error, standard_error);
}

std::string write_failure(const char* reason) {
  return diagnostic(std::string("write: ") + reason, false, true);
}

TEST_F(Program, CreatesTheTableWhenNoFileIsThere) {
  expect_success(run());
  const std::string table = read_file(output());
  EXPECT_EQ(table.size(), 12462u);
  EXPECT_EQ(table, expected_table());
}

TEST_F(Program, IgnoresArgumentsLocaleAndEnvironment) {
  ChildOptions options;
  options.arguments = {"-h", "--output=elsewhere", "x"};
  options.environment = {"LC_ALL=de_DE.UTF-8", "LANG=fr_FR.UTF-8", "LC_NUMERIC=de_DE",
                         "TMPDIR=/nonexistent", "PATH="};
  expect_success(run(options));
  EXPECT_EQ(read_file(output()), expected_table());
}

TEST_F(Program, TwoRunsGiveTheSameBytes) {
  expect_success(run());
  const std::string first = read_file(output());
  expect_success(run());
  EXPECT_EQ(read_file(output()), first);
}

TEST_F(Program, ReplacesLongerAndShorterFiles) {
  for (const std::string& old : {std::string(20000, 'x'), std::string("old\n"), std::string()}) {
    write_file(output(), old);
    expect_success(run());
    EXPECT_EQ(read_file(output()), expected_table()) << "old size " << old.size();
  }
}

TEST_F(Program, EmptiesAWriteOnlyFileAndWritesTheTable) {
  write_file(output(), std::string(20000, 'x'));
  chmod(output().c_str(), 0222);
  ChildOptions options;
  options.unprivileged = true;
  expect_success(run(options));
  chmod(output().c_str(), 0644);
  EXPECT_EQ(read_file(output()), expected_table());
}

TEST_F(Program, StopsAtTheFirstWriteToAReadOnlyFile) {
  write_file(output(), "old content\n");
  chmod(output().c_str(), 0444);
  ChildOptions options;
  options.unprivileged = true;
  expect_abort(run(options), diagnostic("write start: can't write file", true, true));
  EXPECT_EQ(read_file(output()), "old content\n");
}

TEST_F(Program, FailsToOpenInAFolderItCannotWrite) {
  chmod(directory_.path().c_str(), 0555);
  ChildOptions options;
  options.unprivileged = true;
  expect_abort(run(options), diagnostic("open: Permission denied", false, false));
  EXPECT_NE(access(output().c_str(), F_OK), 0);
}

TEST_F(Program, ReportsAFileThatCannotBeCut) {
  // A memory file sealed against shrinking, reached through its /proc link.
  const int memory_file = memfd_create("varnel-sealed", MFD_ALLOW_SEALING);
  ASSERT_GE(memory_file, 0);
  const std::string old(20000, 'x');
  ASSERT_EQ(write(memory_file, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  ASSERT_EQ(fcntl(memory_file, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  const std::string link = "/proc/self/fd/" + std::to_string(memory_file);
  ASSERT_EQ(symlink(link.c_str(), output().c_str()), 0);

  expect_abort(run(), diagnostic("endfile: truncation failed in endfile", false, true));
  std::string content(old.size(), '\0');
  ASSERT_EQ(pread(memory_file, content.data(), content.size(), 0),
            static_cast<ssize_t>(content.size()));
  close(memory_file);
  EXPECT_EQ(content, expected_table() + old.substr(expected_table().size()));
}

TEST_F(Program, ReportsAFullDevice) {
  ASSERT_EQ(symlink("/dev/full", output().c_str()), 0);
  expect_abort(run(), write_failure("No space left on device"));
}

TEST_F(Program, ReportsTheFileSizeLimitAndKeepsNoTornRecord) {
  write_file(output(), std::string(20000, 'x'));
  ChildOptions options;
  options.file_size_limit = 1000;
  options.ignored_signals = {SIGXFSZ};
  expect_abort(run(options), write_failure("File too large"));
  // The write stopped inside a record: the file is cut back to the last whole one.
  EXPECT_EQ(read_file(output()), "");
}

TEST_F(Program, WritesTheTableIntoANamedPipe) {
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  const int reader = open(output().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  expect_success(run());
  std::string received(2 * expected_table().size(), '\0');
  const ssize_t n = read(reader, received.data(), received.size());
  close(reader);
  ASSERT_GE(n, 0);
  received.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(received, expected_table());
}

TEST_F(Program, WritesIntoTheNullDevice) {
  ASSERT_EQ(symlink("/dev/null", output().c_str()), 0);
  expect_success(run());
}

}  // namespace
}  // namespace varnel::testing
