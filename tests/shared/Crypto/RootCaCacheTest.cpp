/*
 * Tests the module's root CA cache and its PEM bundle loader through a fixture that captures log
 * lines. Each cache test points the module at CA locations, calls one of the append or copy entry
 * points, and checks both the certificates handed out and the debug or warning lines the cache
 * emits. Ageing is simulated by moving the cache's build time back with setCaCacheBuildTimeMs, so
 * the expiry near 60 s is tested without waiting. One test keeps expiring the cache while worker
 * threads verify a chain. The bundle tests feed malformed PEM texts and file references to
 * loadCertificateCollection and compare the parsed certificates one block at a time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "shared/Crypto/CertificateCollection.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/RootCaCache.h"
#include "shared/UtilsTime.h"
#include "tests/shared/Crypto/TrustFixture.h"

namespace {

using TestPki::Leaf;
using Lines = std::vector<std::string>;

// Expected log lines in the form takeLines returns them: a level letter, the name of the entry
// point that logged, then the message.
constexpr const char* kRebuilding = "D appendCachedCaCertificates rebuilding cache";
constexpr const char* kReused = "D appendCachedCaCertificates using cached store";
constexpr const char* kExpired = "D appendCachedCaCertificates cache expired - will rebuild";
constexpr const char* kNothing =
    "W appendCachedCaCertificates failed to cache any root CA certificates";

// The count in this line is of locations that loaded, not of certificates: a single file holding
// three roots still reports 1.
std::string cachedOne(int count) {
  return "D appendCachedCaCertificates cached " + std::to_string(count) +
         " root CA certificates/bundles";
}

// The cached roots as the module hands them out.
std::vector<X509*> cachedRoots(Crypto::CertificateCollection& into) {
  // Clearing first makes the result hold only this call's copies. The returned pointers stay owned
  // by `into`, so the caller frees them through the collection.
  Crypto::clearCertificateCollection(&into);
  Crypto::copyCachedCaCertificates(&into);
  return into.certificates;
}

using RootCaCacheTest = TrustFixture;

TEST_F(RootCaCacheTest, BuiltOnceReusedWithoutReadingThenRebuiltWhenOld) {
  Crypto::CertificateCollection roots;
  // The first call builds from the fixture's root file, which holds exactly one certificate, the
  // fixture's root.
  std::vector<X509*> got = cachedRoots(roots);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(TestPki::sameCertificate(got[0], pki.root.certificate));
  EXPECT_EQ(takeLines(), (Lines{kRebuilding, cachedOne(1)}));

  // The file changes, but a young cache is used as it is: no file is read.
  dir.write("root.pem", TestPki::toPem(pki.attackerRoot.certificate));
  // Moving the build time 59000 ms back keeps the cache just inside its lifetime, so the rewritten
  // file is not read and the old root comes back with a single "using cached store" line.
  Crypto::internal::setCaCacheBuildTimeMs(static_cast<uint64_t>(Utils::nowMs()) - 59000);
  got = cachedRoots(roots);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(TestPki::sameCertificate(got[0], pki.root.certificate));
  EXPECT_EQ(takeLines(), (Lines{kReused}));

  // Past 60 s the cache is dropped and read anew.
  Crypto::internal::setCaCacheBuildTimeMs(static_cast<uint64_t>(Utils::nowMs()) - 60001);
  // Moved 60001 ms back, the cache counts as expired: it logs the expiry, rebuilds, and now
  // returns the root that was written into the file above.
  got = cachedRoots(roots);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(TestPki::sameCertificate(got[0], pki.attackerRoot.certificate));
  EXPECT_EQ(takeLines(), (Lines{kExpired, kRebuilding, cachedOne(1)}));

  // The copies are the caller's own: freeing them leaves the cache whole.
  Crypto::clearCertificateCollection(&roots);
  // The copies freed just above belonged to the caller, so the cache still hands out one root.
  EXPECT_EQ(cachedRoots(roots).size(), 1u);
}

TEST_F(RootCaCacheTest, NothingToLoadWarnsAtEveryCallAndAddsNothing) {
  // Three location lists that load nothing: an empty list, a path that does not exist, and a
  // directory, which is not loaded as a file.
  for (const std::vector<std::string>& locations :
       {std::vector<std::string>{}, std::vector<std::string>{dir.path() + "/missing.pem"},
        std::vector<std::string>{dir.path()}}) {
    SCOPED_TRACE(locations.empty() ? "empty list" : locations[0]);
    useLocations(locations);
    TestPki::StorePtr store = TestPki::newStore();
    // Two calls show that an empty result is not kept as a cache: every call rebuilds and warns
    // again.
    for (int call = 0; call < 2; ++call) {
      Crypto::appendCachedCaCertificates(store.get());
      EXPECT_TRUE(TestPki::storeCertificates(store.get()).empty());
      EXPECT_EQ(takeLines(), (Lines{kRebuilding, kNothing}));
    }
    // When nothing is cached, the PEM variant leaves existing text as it was and adds no
    // separator.
    std::string pem = "kept";
    Crypto::appendCachedCaCertificatesAsPem(pem);
    EXPECT_EQ(pem, "kept");
    EXPECT_EQ(
        takeLines(),
        (Lines{"D appendCachedCaCertificatesAsPem rebuilding cache",
               "W appendCachedCaCertificatesAsPem failed to cache any root CA certificates"}));
  }
}

TEST_F(RootCaCacheTest, NullTargetDoesNothing) {
  // Null targets return before any cache work, so nothing is logged and no cache is built; the
  // next real call still logs "rebuilding".
  Crypto::appendCachedCaCertificates(nullptr);
  Crypto::copyCachedCaCertificates(nullptr);
  EXPECT_TRUE(logger.take().empty());
  // Nothing was built: the first real use builds.
  TestPki::StorePtr store = TestPki::newStore();
  Crypto::appendCachedCaCertificates(store.get());
  EXPECT_EQ(takeLines(), (Lines{kRebuilding, cachedOne(1)}));
  ASSERT_EQ(TestPki::storeCertificates(store.get()).size(), 1u);
}

// Only files load: a missing path and a directory do not count; a file of three roots counts once.
TEST_F(RootCaCacheTest, CountsLocationsThatLoaded) {
  // One file that holds two generated roots plus the fixture's root gives three certificates from
  // a single location.
  const std::string threeRoots =
      dir.write("three.pem", TestPki::generatedRoots(2) + TestPki::toPem(pki.root.certificate));
  // The missing path and the directory are skipped, so the log says 1 location while the store
  // receives 3 certificates.
  useLocations({dir.path() + "/missing.pem", threeRoots, dir.path()});
  TestPki::StorePtr store = TestPki::newStore();
  Crypto::appendCachedCaCertificates(store.get());
  EXPECT_EQ(TestPki::storeCertificates(store.get()).size(), 3u);
  EXPECT_EQ(takeLines(), (Lines{kRebuilding, cachedOne(1)}));
  EXPECT_TRUE(Crypto::getOpenSslErrors().empty());  // failed locations leave no errors behind

  std::vector<std::string> twice = {threeRoots, rootFile};
  // The return value counts locations loaded: 2 here, even though the fixture's root appears in
  // both files. A null store or a null list gives 0.
  EXPECT_EQ(Crypto::loadCaLocations(store.get(), &twice), 2);
  EXPECT_EQ(Crypto::loadCaLocations(store.get(), nullptr), 0);
  EXPECT_EQ(Crypto::loadCaLocations(nullptr, &twice), 0);
}

// A single location holding two roots, so the cached PEM text has exactly two blocks to join.
TEST_F(RootCaCacheTest, PemTextSeparatesBlocksWithOneEmptyLine) {
  useLocations({dir.write("two.pem", TestPki::generatedRoots(2))});
  std::string fresh;
  Crypto::appendCachedCaCertificatesAsPem(fresh);
  EXPECT_EQ(takeLines(),
            (Lines{"D appendCachedCaCertificatesAsPem rebuilding cache",
                   "D appendCachedCaCertificatesAsPem cached 1 root CA certificates/bundles"}));
  // Between two blocks there must be exactly one empty line, that is, two newlines after the END
  // marker.
  const size_t separator = fresh.find("-----END CERTIFICATE-----\n\n-----BEGIN CERTIFICATE-----");
  ASSERT_NE(separator, std::string::npos) << fresh;
  // The search starts 30 bytes past the match, beyond the END marker and its two newlines, so the
  // separator just found is not matched again. A second hit would mean an extra blank line
  // elsewhere, including at the end.
  EXPECT_EQ(fresh.find("\n\n", separator + 30), std::string::npos);
  // rfind anchored at 0 checks that the text starts with a BEGIN marker and has no leading
  // separator.
  EXPECT_EQ(fresh.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  Crypto::CertificateCollection* parsed = Crypto::loadCertificateCollection(fresh.c_str());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->certificates.size(), 2u);
  Crypto::deleteCertificateCollection(parsed);

  std::string appended = "existing";
  Crypto::appendCachedCaCertificatesAsPem(appended);
  // Text that already exists gets one newline before the cached PEM. This second call is answered
  // from the young cache.
  EXPECT_EQ(appended, "existing\n" + fresh);
  EXPECT_EQ(takeLines(), (Lines{"D appendCachedCaCertificatesAsPem using cached store"}));
}

TEST_F(RootCaCacheTest, LocationsNeedAnInitialisedModule) {
  std::vector<std::string> defaults;
  // The default list has ten entries. Only its two ends are checked here.
  Crypto::getDefaultCaLocations(defaults);
  ASSERT_EQ(defaults.size(), 10u);
  EXPECT_EQ(defaults.front(), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(defaults.back(), "/etc/ca-certificates/extracted");

  // After deinitialize, setRootCaLocations refuses both a list and null with an error line, and
  // the cache has no list to load from.
  Crypto::deinitialize();
  logger.clear();
  Crypto::setRootCaLocations(&defaults);
  Crypto::setRootCaLocations(nullptr);
  EXPECT_EQ(takeLines(), (Lines{"E setRootCaLocations: crypto not initialized",
                                "E setRootCaLocations: crypto not initialized"}));
  TestPki::StorePtr store = TestPki::newStore();
  Crypto::appendCachedCaCertificates(store.get());  // no list: nothing loads
  EXPECT_TRUE(TestPki::storeCertificates(store.get()).empty());

  // Initialised again, the list starts empty; null gives the defaults.
  Crypto::initialize(nullptr, nullptr);
  // After initializing again, null selects the defaults. Only the first log line is checked,
  // because what loads depends on the CA files the host has.
  Crypto::setRootCaLocations(nullptr);
  logger.clear();
  Crypto::appendCachedCaCertificates(store.get());
  const Lines lines = takeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kRebuilding);
}

// Invariant: while the cache is aged and rebuilt again and again, every verification still sees
// the complete root set (no thread ever observes a half-built or freed store), so every one
// succeeds; TSan checks that the cache and the location list are only touched under the mutex.
TEST_F(RootCaCacheTest, ThreadsVerifyAcrossExpiries) {
  // Each thread verifies its own objects: only the module's cache is shared.
  const std::string leafPem = TestPki::toPem(pki.leaf(Leaf::kValid).certificate);
  const std::string chainPem = TestPki::toPem(pki.intermediate.certificate);
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  // The latch counts the workers plus the main thread, so the ageing loop starts only once every
  // worker has parsed its leaf and chain.
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      X509* leaf = Crypto::loadCertificate(leafPem.c_str());
      Crypto::CertificateCollection* chain = Crypto::loadCertificateCollection(chainPem.c_str());
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        std::string error;
        // A failure is counted instead of asserted, so that no gtest macro runs on a worker
        // thread; the count is checked after join.
        if (!Crypto::isCertVerifiedByCollection(leaf, chain, &error)) failures.fetch_add(1);
      }
      Crypto::deleteCertificateCollection(chain);
      Crypto::freeCertificate(leaf);
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < kRounds; ++i) {
    // Each round ages the cache 120 s past its build time and calls useLocations with the root
    // file again, so verifying threads keep meeting an expired cache while the list is being
    // replaced.
    Crypto::internal::setCaCacheBuildTimeMs(static_cast<uint64_t>(Utils::nowMs()) - 120000);
    useLocations({rootFile});
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- Bundles ----

TEST(CertificateBundleTest, LoadsEveryBlockThatParses) {
  const TestPki::Pki& pki = TestPki::Pki::get();
  X509* leaf = pki.leaf(Leaf::kValid).certificate;
  std::string broken = TestPki::chainBundle();
  // Searching from offset 30 skips the first BEGIN marker and finds the second, which is the
  // intermediate. Going 60 bytes further lands inside its Base64 body, and overwriting 8 bytes
  // there breaks only that block, so the leaf and the root are expected.
  const size_t middle = broken.find("-----BEGIN CERTIFICATE-----", 30) + 60;
  broken.replace(middle, 8, "!!!!!!!!");

  struct Case {
    const char* name;
    std::string text;
    std::vector<X509*> expected;
  };
  // Each case pairs a bundle text with the certificates expected, in file order. Dropping the last
  // character of the first bundle makes its END marker run straight into the next BEGIN marker.
  const std::vector<Case> cases = {
      {"plain", TestPki::chainBundle(), {leaf, pki.intermediate.certificate, pki.root.certificate}},
      {"garbage between blocks",
       TestPki::chainBundle(TestPki::BundleStyle::kGarbageBetween),
       {leaf, pki.intermediate.certificate, pki.root.certificate}},
      {"no final newline",
       TestPki::chainBundle(TestPki::BundleStyle::kNoFinalNewline),
       {leaf, pki.intermediate.certificate, pki.root.certificate}},
      {"no END marker on the last block",
       TestPki::chainBundle(TestPki::BundleStyle::kNoEndMarker),
       {leaf, pki.intermediate.certificate}},
      {"a broken block", broken, {leaf, pki.root.certificate}},
      {"blocks back to back",
       TestPki::bundle({leaf}).substr(0, TestPki::bundle({leaf}).size() - 1) +
           TestPki::bundle({pki.root.certificate}),
       {leaf, pki.root.certificate}},
      {"CR LF",
       TestPki::withCrLf(TestPki::chainBundle()),
       {leaf, pki.intermediate.certificate, pki.root.certificate}},
      {"no block", "just text", {}},
      {"no END marker at all", "-----BEGIN CERTIFICATE-----\nMIIB\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crypto::CertificateCollection* collection = Crypto::loadCertificateCollection(c.text.c_str());
    // An empty expectation means the loader returns null, never an empty collection.
    if (c.expected.empty()) {
      EXPECT_EQ(collection, nullptr);
      continue;
    }
    ASSERT_NE(collection, nullptr);
    ASSERT_EQ(collection->certificates.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_TRUE(TestPki::sameCertificate(collection->certificates[i], c.expected[i])) << i;
    }
    Crypto::deleteCertificateCollection(collection);
  }
  // A null text gives null, and clearing or deleting a null collection does nothing.
  EXPECT_EQ(Crypto::loadCertificateCollection(nullptr), nullptr);
  Crypto::clearCertificateCollection(nullptr);
  Crypto::deleteCertificateCollection(nullptr);
}

TEST(CertificateBundleTest, FileReferencesAndNullEntries) {
  TestPki::TempDir dir;
  // A NUL byte and a stray byte follow the last block. The expected count of three shows they
  // neither add a certificate nor break one.
  const std::string path = dir.write("chain.pem", TestPki::chainBundle() + std::string("\0x", 2));
  Crypto::CertificateCollection* collection =
      Crypto::loadCertificateCollection(("@file://" + path).c_str());
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(collection->certificates.size(), 3u);
  // A null entry is put at the front to check that clearing skips it and still empties the vector.
  collection->certificates.insert(collection->certificates.begin(), nullptr);
  Crypto::clearCertificateCollection(collection);  // skips the null entry
  EXPECT_TRUE(collection->certificates.empty());
  Crypto::deleteCertificateCollection(collection);
  // A reference to a file that does not exist gives null.
  EXPECT_EQ(Crypto::loadCertificateCollection(("@" + dir.path() + "/missing").c_str()), nullptr);
}

}  // namespace
