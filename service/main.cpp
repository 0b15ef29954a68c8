#include "service/Service.h"
#include "service/azure/TranslationJob.h"

int main(int argc, char** argv) {
  // libcurl's process-wide set-up must happen before any thread starts.
  if (!AzureServices::TranslationJob::globalInit()) return 1;
  return runService(argc, argv);
}
