// The service's start-up in this process, where it fails after the logger has begun to write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "service/MainExecutor.h"
#include "service/Service.h"

namespace {

bool refuseToStart() { return false; }

// Where `line` ends in `output`, or npos when it is not there.
size_t endOf(const std::string& output, const std::string& line) {
  const size_t at = output.find(line);
  return at == std::string::npos ? at : at + line.size();
}

// Invariant: a start-up that gives up once the logger runs (its writer was started by the lines
// before) has its fatal line written before runService returns. The writer holds the line in its
// queue, and a process that ends as soon as runService has returned (main's return) would lose it.
TEST(ServiceStartUpTest, AFailedStartOfTheMainExecutorIsWrittenBeforeItReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto startUp = [] {
    // The logger writes standard output; the death test reads standard error.
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) std::_Exit(3);
    char path[] = "/tmp/vtl-start-up-test-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::_Exit(4);
    close(fd);
    std::ofstream(path)
        << R"({"settings": {"general": {"maxRunSecs": 0}, "networking": {"listenPort": 0}}})";
    setMainExecutorStartHook(refuseToStart);
    char name[] = "vantreld";
    char* argv[] = {name, path, nullptr};
    const int code = runService(2, argv);
    // Straight to the output: whatever the logger writes from here on comes after this line.
    std::fprintf(stderr, "\nrunService returned %d\n", code);
    std::fflush(stderr);
    unlink(path);
    std::_Exit(0);
  };
  EXPECT_EXIT(startUp(), testing::ExitedWithCode(0), testing::Truly([](const std::string& out) {
                const size_t fatal = endOf(out, "F/T1: unable to start the main executor");
                const size_t returned = endOf(out, "\nrunService returned 1\n");
                return fatal != std::string::npos && returned != std::string::npos &&
                       fatal < returned && out.find("Sanitizer") == std::string::npos;
              }));
}

}  // namespace
