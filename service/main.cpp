#include <cstdio>

#include "service/Service.h"
#include "service/azure/TranslationJob.h"

int main(int argc, char** argv) {
  // Before the first thread: every thread takes the process's default stack size when it starts.
  if (!applyThreadStackSize()) std::fputs("cannot set the threads' stack size\n", stderr);
  // libcurl's process-wide set-up must happen before any thread starts.
  if (!AzureServices::TranslationJob::globalInit()) return 1;
  return runService(argc, argv);
}
