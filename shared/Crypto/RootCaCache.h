#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;

// The root CAs of the process: a list of CA files (Crypto::setRootCaLocations) and a cache of
// their certificates that is read from the files at first use, then again whenever it is more
// than 60 s old, and at every use while no file loaded. Every verification copies the cached
// certificates into a store of its own, so no file is read between rebuilds.
//
// Each location is loaded as a PEM file of one or more certificates; a directory or a missing
// file loads nothing. Log lines: tag "Crypto"; the rebuild and reuse at debug level, "failed to
// cache any root CA certificates" as a warning.
//
// Threads: every function may be called from any thread once Crypto::initialize has run. One
// mutex guards the cache and the location list; a rebuild (reading the files) holds it, so a slow
// rebuild holds every other verification until it ends.
namespace Crypto {

class CertificateCollection;

// Appends the ten usual CA locations of Linux distributions, in order.
void getDefaultCaLocations(std::vector<std::string>& locations);

// Loads each path as a CA file into `store`; returns how many loaded (0 for a null store or list).
// Leaves the calling thread's error queue as it found it.
int loadCaLocations(X509_STORE* store, const std::vector<std::string>* locations);

// Replaces the location list: the given paths in order, or the defaults for null. Takes effect at
// the next rebuild. Before Crypto::initialize or after Crypto::deinitialize it only logs the error
// "setRootCaLocations: crypto not initialized".
void setRootCaLocations(const std::vector<std::string>* locations);

// Adds the cached root CAs to `target` (its own references); nothing for a null target.
void appendCachedCaCertificates(X509_STORE* target);
// Appends the cached root CAs as PEM blocks separated by one empty line; one line end first when
// `text` is not empty. The text is never cleared.
void appendCachedCaCertificatesAsPem(std::string& text);
// Appends independent copies of the cached root CAs; nothing for null.
void copyCachedCaCertificates(CertificateCollection* collection);

namespace internal {
// Sets the cache's build time (steady milliseconds, as Utils::nowMs), so tests and benchmarks can
// age the cache without waiting.
void setCaCacheBuildTimeMs(uint64_t buildTimeMs);
}  // namespace internal

}  // namespace Crypto
