/*
 * Makes real spoken sentences for tests by running espeak-ng and then sox as child processes in a
 * private temporary folder, reading the raw output back as 16-bit samples and trimming each
 * sentence to its audible part. It also makes seeded Gaussian noise and mixes both into one noisy
 * line with the position of every sentence recorded. synthesizeSentences drives run, TempDir,
 * readPcm and trimmed in that order, and makeNoisyLine takes its output and calls whiteNoise once
 * for the whole stream.
 */
#include "support/SynthesizedSpeech.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>

extern char** environ;

namespace TestSupport {

namespace {

// Runs a program found on PATH with its output discarded; "" on success, else what went wrong.
std::string run(const std::vector<std::string>& args) {
  // Each argv entry points into a string of `args`, so `args` must outlive the spawn; the final
  // nullptr ends the list as exec expects.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, descriptors 1 and 2 are reopened on /dev/null, so the tools' output never
  // reaches the test log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return args[0] + " cannot be run (is it installed?)";
  int status = 0;
  // Retrying on EINTR keeps a signal from losing the child's exit status.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return args[0] + ": waitpid failed";
  }
  // Exit status 127 is reported as a missing tool, separately from any other non-zero exit or
  // abnormal end.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return args[0] + " is not installed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return args[0] + " failed";
  return "";
}

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vtl-speech-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; on failure _path stays empty, which
    // synthesizeSentences checks before using the folder.
    if (mkdtemp(pattern.data()) != nullptr) _path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

// Bytes are read as little-endian pairs, so 0x34 then 0x12 gives 0x1234. An odd trailing byte is
// dropped, and a file that cannot be opened gives no samples.
std::vector<int16_t> readPcm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] =
        static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i])) |
                             static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i + 1])) << 8);
  }
  return pcm;
}

std::vector<int16_t> trimmed(const std::vector<int16_t>& pcm) {
  // A magnitude of 32 or more counts as sound, which is how trimming finds the first and last
  // audible samples.
  const auto loud = [](int16_t s) { return std::abs(static_cast<int>(s)) >= 32; };
  const auto first = std::find_if(pcm.begin(), pcm.end(), loud);
  if (first == pcm.end()) return {};
  // base() of the reverse iterator points one past the last loud sample, so {first, last} keeps
  // both ends inclusive.
  const auto last = std::find_if(pcm.rbegin(), pcm.rend(), loud).base();
  return {first, last};
}

}  // namespace

std::optional<std::vector<std::vector<int16_t>>> synthesizeSentences(
    const std::vector<std::string>& texts, std::string& error) {
  TempDir dir;
  if (dir.path().empty()) {
    error = "no temporary folder";
    return std::nullopt;
  }
  std::vector<std::vector<int16_t>> out;
  // Every text gets its own s<i>.wav and s<i>.raw, so one call never reuses a file. With no texts
  // the loop is skipped, the result is an empty list, and `error` is left as it was.
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string wav = dir.path() + "/s" + std::to_string(i) + ".wav";
    const std::string raw = dir.path() + "/s" + std::to_string(i) + ".raw";
    error = run({"espeak-ng", "-v", "en-us", "-w", wav, texts[i]});
    if (error.empty()) {
      // -D: no dither, so that espeak's silences stay silent.
      error = run({"sox", "-D", wav, "-t", "raw", "-r", "8000", "-e", "signed-integer", "-b", "16",
                   "-c", "1", "-L", raw});
    }
    if (!error.empty()) return std::nullopt;
    out.push_back(trimmed(readPcm(raw)));
    if (out.back().empty()) {
      error = "espeak-ng gave no audio for \"" + texts[i] + "\"";
      return std::nullopt;
    }
  }
  return out;
}

std::vector<double> whiteNoise(size_t count, double dbfs, uint64_t seed) {
  // Box-Muller over the engine's raw output: std::normal_distribution differs between libraries.
  std::mt19937_64 engine(seed);
  // The level is relative to full scale: -20 dBFS gives 32768 × 0.1 = 3276.8.
  const double rms = 32768.0 * std::pow(10.0, dbfs / 20.0);
  const auto uniform = [&engine] {
    // Shifting right by 11 keeps the top 53 bits, and adding 0.5 keeps the value strictly inside
    // (0, 1), so log() never sees zero.
    return (static_cast<double>(engine() >> 11) + 0.5) / 9007199254740992.0;  // (0, 1)
  };
  std::vector<double> out(count);
  // Each Box-Muller pair fills two samples. With an odd count the sine half of the last pair is
  // dropped.
  for (size_t i = 0; i < count; i += 2) {
    const double radius = std::sqrt(-2.0 * std::log(uniform()));
    const double angle = 2.0 * std::numbers::pi * uniform();
    out[i] = rms * radius * std::cos(angle);
    if (i + 1 < count) out[i + 1] = rms * radius * std::sin(angle);
  }
  return out;
}

NoisyLine makeNoisyLine(const std::vector<std::vector<int16_t>>& sentences, size_t gapSamples,
                        double noiseDbfs, uint64_t seed) {
  NoisyLine line;
  // With a gap of 100 and sentences of 50 and 30 samples, the spans are [100,150) and [250,280),
  // and the line is 380 samples long.
  std::vector<double> clean(gapSamples, 0.0);
  for (const std::vector<int16_t>& sentence : sentences) {
    NoisyLine::Span span;
    span.begin = clean.size();
    clean.insert(clean.end(), sentence.begin(), sentence.end());
    span.end = clean.size();
    line.sentences.push_back(span);
    clean.insert(clean.end(), gapSamples, 0.0);
  }
  const std::vector<double> noise = whiteNoise(clean.size(), noiseDbfs, seed);
  line.pcm.resize(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    line.pcm[i] =
        static_cast<int16_t>(std::clamp(std::lround(clean[i] + noise[i]), -32768L, 32767L));
  }
  return line;
}

}  // namespace TestSupport
