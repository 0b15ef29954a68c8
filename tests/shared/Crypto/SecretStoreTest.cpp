/*
 * Tests the secret store's set, get and delete calls, its name sanitiser and its data-home lookup
 * against both backends, which the global g_useFileSecrets selects. One backend keeps a file per
 * secret in the working directory under the raw name; the other keeps a file under a sanitised
 * name in a secrets directory below the data home. The fixture gives each test its own temporary
 * root and sets XDG_DATA_HOME, umask and the flag, then restores all of them afterwards.
 * BothStoresTest runs the shared cases once per backend. The cases cover round trips with and
 * without a hex key, file modes, links, interrupted and concurrent writes, name rules, size
 * limits, and matching the openssl command-line tool.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OpenSslCli.h"
#include "shared/Crypto/SecretStore.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/UtilsEncoding.h"
#include "support/CapturingLogger.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kHexKey = "00112233445566778899AABBCCDDEEFF";

// On failure this also checks that getSecret left the output null. On success the text is released
// with std::free, so the caller owns what getSecret hands back.
std::optional<std::string> get(const char* name, const char* hexKey = nullptr) {
  char* text = nullptr;
  if (!getSecret(name, &text, hexKey)) {
    EXPECT_EQ(text, nullptr);
    return std::nullopt;
  }
  std::string value(text);
  std::free(text);
  return value;
}

std::string readWhole(const std::string& path) {
  const std::vector<uint8_t> bytes = OpenSslCli::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

mode_t modeOf(const std::string& path) {
  // lstat reads a link's own mode rather than its target's. Masking with 07777 keeps the
  // permission and special bits and drops the file type.
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Each test gets a data home and a working directory of its own, below one temporary root, and
// its environment, working directory, umask, store flag and logger back afterwards.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, giving each test a fresh root. The data home below it
    // is not created here, because the store creates it.
    std::string pattern = (fs::temp_directory_path() / "secrets-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dataHome_ = root_ + "/data";
    work_ = root_ + "/work";
    ASSERT_TRUE(fs::create_directory(work_));
    // The working directory is saved and then changed, because the file backend writes relative to
    // the current directory.
    savedCwd_ = fs::current_path();
    fs::current_path(work_);
    // HOME is saved as well: it is not set here, but NoDataHome changes it.
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      savedEnv_.emplace_back(name,
                             value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    // The store must not depend on the umask, so 022 is a known baseline, and PrivateModes varies
    // it.
    savedUmask_ = umask(022);
    savedFileSecrets_ = g_useFileSecrets;
    // Every test starts on the data-directory backend. BothStoresTest switches after this runs.
    g_useFileSecrets = false;
  }

  void TearDown() override {
    // Restored in the reverse order of SetUp, and the working directory is left before the root is
    // removed.
    g_useFileSecrets = savedFileSecrets_;
    umask(savedUmask_);
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::current_path(savedCwd_);
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string secretsDir() const { return dataHome_ + "/vornmark/plovik/secrets"; }
  // Where the chosen store keeps the secret `name`.
  std::string storedPath(const std::string& name) const {
    // Only the data-directory backend sanitises names; the file backend uses the name as given
    // inside a fixed prefix and suffix.
    return g_useFileSecrets ? work_ + "/plovik_" + name + ".secret"
                            : secretsDir() + "/" + sanitizeSecretKey(name.c_str());
  }
  std::string storeDirectory() const { return g_useFileSecrets ? work_ : secretsDir(); }
  // The names in the store's directory, to find leftovers.
  std::vector<std::string> directoryEntries() const {
    std::vector<std::string> names;
    std::error_code error;
    // With an error_code, a directory that does not exist yet yields no entries instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(storeDirectory(), error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  CapturingLogger logger_;
  // Members are constructed in declaration order, so the capturing logger exists before it is
  // installed globally and is uninstalled before it is destroyed.
  ScopedGlobalLogger scopedLogger_{&logger_};
  std::string root_, dataHome_, work_;
  fs::path savedCwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
  mode_t savedUmask_ = 022;
  bool savedFileSecrets_ = false;
};

// The same behaviour from both stores.
class BothStoresTest : public SecretStoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SecretStoreTest::SetUp();
    // The flag is set after the base SetUp, because that SetUp resets it to false.
    g_useFileSecrets = GetParam();
  }
};

// The name generator gives readable suffixes instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Stores, BothStoresTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "DataDir"; });

TEST_P(BothStoresTest, RoundTrips) {
  struct Case {
    const char* name;
    std::string value;
    const char* hexKey;
  };
  // A null key and an empty key both store plain text. "abcdef0123" is a key shorter than kHexKey,
  // and a 32-byte value fills whole blocks.
  const Case cases[] = {
      {"plain", "hunter2", nullptr},
      {"plain-empty-key", "line one\nline two\n", ""},
      {"encrypted", "correct horse battery staple", kHexKey},
      {"encrypted-block", std::string(32, 'x'), "abcdef0123"},
      {"utf8 name \xc3\xa9", "caf\xc3\xa9", kHexKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(setSecret(c.name, c.value.c_str(), c.hexKey));
    EXPECT_EQ(get(c.name, c.hexKey), c.value);
    const std::string stored = readWhole(storedPath(c.name));
    // Only a non-empty key encrypts, which matches the two plain-text cases above.
    if (c.hexKey != nullptr && c.hexKey[0] != '\0') {
      EXPECT_EQ(stored.find(c.value), std::string::npos) << "stored in clear";
      // A fresh IV every time: the same value stores a different text, and both read back.
      ASSERT_TRUE(setSecret(c.name, c.value.c_str(), c.hexKey));
      // A fresh IV on every write gives a different stored text for the same value.
      EXPECT_NE(readWhole(storedPath(c.name)), stored);
      EXPECT_EQ(get(c.name, c.hexKey), c.value);
    } else {
      // Plain text is stored byte for byte, with nothing such as a trailing newline added.
      EXPECT_EQ(stored, c.value);
    }
    // A plain write replaces an encrypted value of the same name.
    ASSERT_TRUE(setSecret(c.name, "replaced", nullptr));
    EXPECT_EQ(get(c.name), "replaced");
    EXPECT_TRUE(deleteSecret(c.name));
    EXPECT_EQ(get(c.name), std::nullopt);
    // Deleting a secret that is already gone still reports success.
    EXPECT_TRUE(deleteSecret(c.name)) << "a missing secret is deleted";
  }
  // Temporary files carry ".plovik-" in their names, and none may remain after the writes.
  for (const std::string& entry : directoryEntries()) {
    EXPECT_EQ(entry.find(".plovik-"), std::string::npos) << "temporary file left: " << entry;
  }
  // An empty stored text counts as no secret.
  EXPECT_TRUE(setSecret("empty", "", nullptr));
  EXPECT_EQ(get("empty"), std::nullopt);
  // Null arguments are refused, and the check at the end shows they are refused without logging.
  EXPECT_FALSE(setSecret(nullptr, "v", nullptr));
  EXPECT_FALSE(setSecret("n", nullptr, nullptr));
  EXPECT_FALSE(getSecret("n", nullptr, nullptr));
  EXPECT_FALSE(deleteSecret(nullptr));
  EXPECT_TRUE(logger_.lines().empty());
}

// Files are 0600 and directories 0700 whatever the umask, also when an older file was wider.
TEST_P(BothStoresTest, PrivateModes) {
  // Each mask is tried, including 0000, which alone would create 0666 files and 0777 directories.
  for (const mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    umask(mask);
    const std::string path = storedPath("mode");
    ASSERT_TRUE(setSecret("mode", "first", nullptr));
    EXPECT_EQ(modeOf(path), 0600u);
    // The file is widened to 0644 so that the next write must narrow it again.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(setSecret("mode", "second", kHexKey));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(get("mode", kHexKey), "second");
    // Directory modes are checked only for the data-directory backend. The file backend writes
    // into the test's own working directory.
    if (!GetParam()) {
      for (const std::string& dir :
           {dataHome_, dataHome_ + "/vornmark", dataHome_ + "/vornmark/plovik", secretsDir()}) {
        EXPECT_EQ(modeOf(dir), 0700u) << dir;
      }
    }
    ASSERT_TRUE(deleteSecret("mode"));
    std::error_code ignored;
    // Removing the data home makes the next mask create every directory again.
    fs::remove_all(dataHome_, ignored);
  }
}

// A link planted at the name is replaced by the secret file; its target is never written.
TEST_P(BothStoresTest, LinkAtTheNameIsReplacedNotFollowed) {
  // The first write creates the directories, so a link can then be planted at the secret's path.
  ASSERT_TRUE(setSecret("linked", "old", nullptr));  // creates the directories
  const std::string victim = root_ + "/victim";
  ASSERT_TRUE(OpenSslCli::writeFile(victim, reinterpret_cast<const uint8_t*>("untouched"), 9));
  const std::string path = storedPath("linked");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);

  // The write succeeds, the link's target keeps its text, and the path now holds a regular file.
  ASSERT_TRUE(setSecret("linked", "new secret", nullptr));
  EXPECT_EQ(readWhole(victim), "untouched");
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(get("linked"), "new secret");
}

// A write cut short (here by the file-size limit, in a child process) fails, leaves the previous
// value readable and no temporary file behind.
TEST_P(BothStoresTest, FailedWriteKeepsThePreviousValue) {
  ASSERT_TRUE(setSecret("cut", "previous value", kHexKey));
  // fork confines the file-size limit and the ignored signal to the child. Exit codes 10 to 12
  // tell which step went wrong, and 0 means both writes were refused.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    // A 100-byte limit cannot hold 300 bytes, whether stored encrypted or plain.
    const rlimit limit = {100, 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    if (setSecret("cut", std::string(300, 'n').c_str(), kHexKey)) _exit(11);
    if (setSecret("cut", std::string(300, 'n').c_str(), nullptr)) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(get("cut", kHexKey), "previous value");
  for (const std::string& entry : directoryEntries()) {
    EXPECT_EQ(entry.find(".plovik-"), std::string::npos) << "temporary file left: " << entry;
  }
}

TEST_P(BothStoresTest, DeleteReportsWhatHappened) {
  // A name that was never stored counts as deleted.
  EXPECT_TRUE(deleteSecret("never-stored"));
  ASSERT_TRUE(setSecret("dir", "v", nullptr));
  const std::string path = storedPath("dir");
  ASSERT_EQ(unlink(path.c_str()), 0);
  // A directory in place of the secret file makes delete fail and set fail, and the directory
  // stays.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(deleteSecret("dir"));
  EXPECT_FALSE(setSecret("dir", "v", nullptr)) << "a directory is never replaced";
  EXPECT_TRUE(fs::is_directory(path));
}

// Key problems give the documented lines and never a wrong value.
TEST_P(BothStoresTest, KeyWarnings) {
  struct Case {
    const char* label;
    bool set;  // setSecret, else getSecret of a value stored with kHexKey (or plain)
    bool storedPlain;
    const char* hexKey;
    std::vector<std::pair<std::string, std::string>> lines;  // tag, text
  };
  // "ABC" has an odd number of hex digits and "AB:CD" contains a separator. Each case lists the
  // lines expected in order: Crypto logs at error level, the store at warning level.
  const Case cases[] = {
      {"odd key on set",
       true,
       false,
       "ABC",
       {{"Crypto", "crypto password size invalid"},
        {"platformSecretTx", "encrypt: failed to derive key from hex"}}},
      {"separated key on set",
       true,
       false,
       "AB:CD",
       {{"Crypto", "crypto password size invalid"},
        {"platformSecretTx", "encrypt: failed to derive key from hex"}}},
      {"odd key on get",
       false,
       false,
       "ABC",
       {{"Crypto", "crypto password size invalid"},
        {"platformSecretTx", "decrypt: failed to derive key from hex"}}},
      {"key on a plain value",
       false,
       true,
       kHexKey,
       {{"platformSecretTx", "decrypt: base64 decode failed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The value is stored again in each case, encrypted or plain as the case says, and the log is
    // cleared so that only the refused call's lines are counted.
    ASSERT_TRUE(setSecret("k", "plain value!", c.storedPlain ? nullptr : kHexKey));
    logger_.clear();
    if (c.set) {
      EXPECT_FALSE(setSecret("k", "other", c.hexKey));
    } else {
      EXPECT_EQ(get("k", c.hexKey), std::nullopt);
    }
    const auto lines = logger_.take();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].tag, c.lines[i].first);
      EXPECT_EQ(lines[i].text, c.lines[i].second);
      EXPECT_EQ(lines[i].level, c.lines[i].first == "Crypto" ? ILogger::kError : ILogger::kWarning);
    }
    EXPECT_EQ(get("k", c.storedPlain ? nullptr : kHexKey), "plain value!")
        << "a refused call leaves the stored value";
  }
}

// Concurrent writers of one secret: every read sees one whole value that some writer wrote,
// never an empty or mixed file.
TEST_P(BothStoresTest, ConcurrentWritersNeverTearTheFile) {
  // Starting from a 600-byte value means a reader never sees the secret missing.
  ASSERT_TRUE(setSecret("shared", std::string(600, 'a').c_str(), nullptr));
  constexpr int kWriters = 3;
  constexpr int kWrites = 20;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer repeats its own letter, 'b' to 'd', at the same 600-byte length, so a value
      // mixed from two writes shows as unequal bytes.
      const std::string value(600, static_cast<char>('b' + w));
      for (int i = 0; i < kWrites; ++i) {
        if (!setSecret("shared", value.c_str(), nullptr)) failures.fetch_add(1);
      }
      writersLeft.fetch_sub(1);
    });
  }
  int reads = 0;
  // At least one read happens even if every writer finishes first.
  while (writersLeft.load() > 0 || reads == 0) {
    const std::optional<std::string> value = get("shared");
    ++reads;
    ASSERT_TRUE(value.has_value());
    ASSERT_EQ(value->size(), 600u);
    // Every byte must equal the first byte, so the file was written whole by a single writer.
    EXPECT_EQ(value->find_first_not_of((*value)[0]), std::string::npos);
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
}

// A name never reaches outside the working directory; every other name is used unchanged.
TEST_F(SecretStoreTest, FileStoreNames) {
  g_useFileSecrets = true;
  // A name of 513 bytes is refused, like the empty name and names containing a slash.
  const std::string tooLong(513, 'n');
  for (const char* name : {"", "a/b", "../x", "/../../x", tooLong.c_str()}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(setSecret(name, "v", nullptr));
    EXPECT_FALSE(setSecret(name, "v", kHexKey));
    EXPECT_EQ(get(name), std::nullopt);
    EXPECT_FALSE(deleteSecret(name));
  }
  // The refused calls created nothing: the working directory is empty, and the root holds only
  // that directory, since no data home was made.
  EXPECT_TRUE(fs::is_empty(work_));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1)
      << "nothing outside the working directory";

  // These names are used unchanged. ".." is accepted because it ends up inside a single file name
  // between the prefix and ".secret".
  for (const char* name : {"my.key", "with space", "back\\slash", "..", "\xc3\xa9"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(setSecret(name, "v", nullptr));
    EXPECT_TRUE(fs::is_regular_file(work_ + "/plovik_" + name + ".secret"));
    EXPECT_EQ(get(name), "v");
  }
}

TEST_F(SecretStoreTest, DataDirSanitisedNames) {
  // Letters, digits, '~' and '!' are kept. Each other byte listed here becomes '_', so the
  // two-byte é becomes two underscores and "/../../x" becomes seven underscores and "x".
  const struct {
    const char* name;
    const char* file;
  } cases[] = {
      {"my.key", "my_key"},           {"a/b", "a_b"},
      {"back\\slash", "back_slash"},  {"sp ace\t", "sp_ace_"},
      {"\xc3\xa9t\xc3\xa9", "__t__"}, {"/../../x", "_______x"},
      {"~Az09!", "~Az09!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeSecretKey(c.name), c.file);
    ASSERT_TRUE(setSecret(c.name, c.file, nullptr));
    EXPECT_EQ(readWhole(secretsDir() + "/" + c.file), c.file);
  }
  // The sanitiser maps an empty name to "empty_key", yet setSecret still refuses an empty name.
  EXPECT_EQ(sanitizeSecretKey(""), "empty_key");
  // Names that differ only in a slash and a full stop share a file.
  ASSERT_TRUE(setSecret("x/y", "one", nullptr));
  EXPECT_EQ(get("x.y"), "one");
  EXPECT_FALSE(setSecret("", "v", nullptr));
  EXPECT_FALSE(setSecret(std::string(513, 'n').c_str(), "v", nullptr));
  // The root holds the data home and the working directory and nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2)
      << "nothing beside the data home and the working directory";
}

TEST_F(SecretStoreTest, DataDirLimits) {
  // 3,055 bytes encrypt to 3,072 (IV and 191 blocks), whose Base64 form is exactly 4,096.
  ASSERT_TRUE(setSecret("big", std::string(3055, 'e').c_str(), kHexKey));
  EXPECT_EQ(readWhole(secretsDir() + "/big").size(), 4096u);
  // 3056 bytes pad to 3072, since a whole extra block is added, plus the 16-byte IV gives 3088,
  // whose Base64 form is 4120 bytes. That is over 4096, so the write is refused and the old value
  // stays.
  EXPECT_FALSE(setSecret("big", std::string(3056, 'f').c_str(), kHexKey));
  EXPECT_EQ(get("big", kHexKey), std::string(3055, 'e'));

  // Plain values have the same 4096-byte limit on their stored form.
  ASSERT_TRUE(setSecret("plain", std::string(4096, 'p').c_str(), nullptr));
  EXPECT_FALSE(setSecret("plain", std::string(4097, 'q').c_str(), nullptr));
  EXPECT_EQ(get("plain"), std::string(4096, 'p'));

  // A file larger than the store ever writes is not read.
  const std::string large(4097, 'l');
  // Written directly, bypassing the store, to get a file one byte over the limit.
  ASSERT_TRUE(OpenSslCli::writeFile(secretsDir() + "/large",
                                    reinterpret_cast<const uint8_t*>(large.data()), large.size()));
  EXPECT_EQ(get("large"), std::nullopt);
}

TEST_F(SecretStoreTest, NoDataHome) {
  // Both variables empty, and then both unset, leave no data home, so every call fails.
  for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    }
    EXPECT_EQ(getDataHomeDirectory(), "");
    EXPECT_FALSE(setSecret("s", "v", nullptr));
    EXPECT_EQ(get("s"), std::nullopt);
    EXPECT_FALSE(deleteSecret("s"));
  }
  // With only HOME set, the data home is HOME/.local/share.
  setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(getDataHomeDirectory(), root_ + "/.local/share");
  ASSERT_TRUE(setSecret("s", "v", nullptr));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/.local/share/vornmark/plovik/secrets/s"));
}

// The stored form is what other readers know: the command-line tool decrypts ours, and a file it
// made (with a fixed IV) reads back; a wrong key fails on that fixed file.
TEST_F(SecretStoreTest, StoredFormMatchesTheCommandLineTool) {
  const std::string value = "a secret for other readers";
  ASSERT_TRUE(setSecret("cli", value.c_str(), kHexKey));
  std::vector<uint8_t> message;
  ASSERT_TRUE(Utils::base64Decode(readWhole(secretsDir() + "/cli"), message));
  // The stored message is a 16-byte IV followed by 32 bytes of ciphertext, because the 26-byte
  // value pads up to two blocks.
  ASSERT_EQ(message.size(), 16u + 32u);
  // The helper derives a 32-byte key from the hex key text with 15000 PBKDF2 iterations and
  // returns it as 64 hex digits for the tool's -K option.
  const std::string key = OpenSslCli::pbkdf2Hex(kHexKey, 32, 15000);
  ASSERT_EQ(key.size(), 64u);
  const std::string cipherPath = root_ + "/cipher", plainPath = root_ + "/plain";
  // The IV is left out of the file and passed on the command line instead.
  ASSERT_TRUE(OpenSslCli::writeFile(cipherPath, message.data() + 16, message.size() - 16));
  EXPECT_TRUE(OpenSslCli::run("enc -d -aes-256-cbc -K " + key + " -iv " +
                              OpenSslCli::toHex(message.data(), 16) + " -in " + cipherPath +
                              " -out " + plainPath));
  EXPECT_EQ(readWhole(plainPath), value);

  // The tool encrypts the plain text again under a fixed IV. IV plus ciphertext, Base64-encoded,
  // is then written straight into the secrets directory.
  const std::string iv = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
  EXPECT_TRUE(OpenSslCli::run("enc -aes-256-cbc -K " + key + " -iv " + iv + " -in " + plainPath +
                              " -out " + cipherPath));
  std::vector<uint8_t> theirs = OpenSslCli::fromHex(iv);
  const std::vector<uint8_t> cipher = OpenSslCli::readFile(cipherPath);
  ASSERT_EQ(cipher.size(), 32u);
  theirs.insert(theirs.end(), cipher.begin(), cipher.end());
  const std::string text = Utils::base64Encode(theirs.data(), theirs.size());
  ASSERT_TRUE(OpenSslCli::writeFile(secretsDir() + "/theirs",
                                    reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(get("theirs", kHexKey), value);

  logger_.clear();
  // A key differing only in its last hex digit derives another key, so decryption fails with a
  // single warning and no value.
  EXPECT_EQ(get("theirs", "00112233445566778899AABBCCDDEEFE"), std::nullopt);
  const auto lines = logger_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].tag, "platformSecretTx");
  EXPECT_EQ(lines[0].level, ILogger::kWarning);
  EXPECT_EQ(lines[0].text, "decrypt: transform failed");
}

// A key that passes the padding check but yields a NUL byte is refused, not cut short.
TEST_F(SecretStoreTest, DecryptedNulIsRefused) {
  const std::string key = OpenSslCli::pbkdf2Hex(kHexKey, 32, 15000);
  const std::string iv = "000102030405060708090A0B0C0D0E0F";
  const std::string plainPath = root_ + "/plain", cipherPath = root_ + "/cipher";
  // Four bytes with a NUL in the middle pad to one 16-byte block.
  const uint8_t plain[] = {'a', 'b', 0, 'c'};
  ASSERT_TRUE(OpenSslCli::writeFile(plainPath, plain, sizeof plain));
  EXPECT_TRUE(OpenSslCli::run("enc -aes-256-cbc -K " + key + " -iv " + iv + " -in " + plainPath +
                              " -out " + cipherPath));
  std::vector<uint8_t> message = OpenSslCli::fromHex(iv);
  const std::vector<uint8_t> cipher = OpenSslCli::readFile(cipherPath);
  ASSERT_EQ(cipher.size(), 16u);
  message.insert(message.end(), cipher.begin(), cipher.end());
  // The Base64 message is stored as a plain value, so reading it with the key decrypts it. The NUL
  // then shows up in the result, and a C string would be cut there.
  ASSERT_TRUE(
      setSecret("nul", Utils::base64Encode(message.data(), message.size()).c_str(), nullptr));
  logger_.clear();
  EXPECT_EQ(get("nul", kHexKey), std::nullopt);
  const auto lines = logger_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "decrypt: transform failed");
}

}  // namespace
