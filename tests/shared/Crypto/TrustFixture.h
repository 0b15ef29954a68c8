#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/Crypto/CryptoCommon.h"
#include "shared/Crypto/CryptoModule.h"
#include "shared/Crypto/RootCaCache.h"
#include "support/CapturingLogger.h"
#include "support/pki/TestPki.h"

// The module initialised with the test PKI's root as the only root CA (a CA file given to
// Crypto::setRootCaLocations), and every log line captured. The cache starts empty in each test.
class TrustFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Crypto::initialize(nullptr, nullptr);
    rootFile = dir.write("root.pem", TestPki::toPem(pki.root.certificate));
    useLocations({rootFile});
    logger.clear();
  }
  void TearDown() override {
    Crypto::deinitialize();
    Crypto::getOpenSslErrors();
  }

  void useLocations(const std::vector<std::string>& paths) { Crypto::setRootCaLocations(&paths); }

  // The captured "Crypto" lines in order, each as its level's letter (F E W I D), a space and the
  // text; forgets every captured line.
  std::vector<std::string> takeLines() {
    std::vector<std::string> texts;
    for (const CapturingLogger::Line& line : logger.take()) {
      if (line.tag == "Crypto" && line.level >= 0 && line.level <= 4) {
        texts.push_back(std::string(1, "FEWID"[line.level]) + " " + line.text);
      }
    }
    return texts;
  }

  const TestPki::Pki& pki = TestPki::Pki::get();
  TestPki::TempDir dir;
  std::string rootFile;
  CapturingLogger logger;
  ScopedGlobalLogger installed{&logger};
};
