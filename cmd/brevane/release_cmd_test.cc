// The release command run as the real program; openssl checks what it signs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "cmd/brevane/commands.h"
#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

namespace fs = std::filesystem;

// Runs the built program through bash and checks its exit status, exact output and files. Rel
// builds a command line inside the test's directory, RelSh runs it and returns a RelRan, and the
// fixture prepares three key pairs and a manifest before each test. Signatures are also checked
// with openssl, so an error shared by the program's own sign and verify code would not go
// unnoticed.
struct RelRan {
  int status = -1;
  std::string out, err;
};

// The command goes into a script file, so its quotes and substitutions are read by one bash only
// and not by the shell that system starts. Input comes from /dev/null, so a command that reads it
// gets end of file instead of waiting.
RelRan RelSh(const std::string& cmdline) {
  testutil::TempDir tmp;
  std::string out = (tmp / "out").string(), err = (tmp / "err").string();
  testutil::WriteFile(tmp / "cmd.sh", cmdline + "\n");
  std::string full = "bash " + (tmp / "cmd.sh").string() + " < /dev/null > " + out + " 2> " + err;
  int rc = std::system(full.c_str());
  RelRan r;
  // A run ended by a signal has no exit code and stays at -1, which no expected status equals.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = testutil::ReadFile(out);
  r.err = testutil::ReadFile(err);
  return r;
}

// Changing directory keeps paths relative, so expected messages can say keys/a.key whatever the
// temporary directory is called. The key variable is removed so that the caller's environment
// can't add trusted keys.
std::string Rel(const std::string& dir, const std::string& args) {
  return "cd " + dir + " && env -u BREVANE_UPDATE_PUBLIC_KEY " + std::string(BREVANE_BIN) + " release " +
         args;
}

// Drops the newline that ends a .pub file, so the key can be placed inside a command or an
// expected line.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class ReleaseCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests sign with a and b, while c stays a valid key that has signed nothing.
    for (const char* name : {"a", "b", "c"}) {
      auto r = RelSh(Rel(dir.str(), std::string("keygen -out keys -name ") + name));
      ASSERT_EQ(r.status, 0) << r.err;
    }
    testutil::WriteFile(dir / "latest.json", "{\"version\": \"1.2.3\", \"files\": {}}\n");
  }
  std::string Pub(const std::string& name) {
    return Trimmed(testutil::ReadFile(dir / "keys" / (name + ".pub")));
  }
  testutil::TempDir dir;
};

TEST_F(ReleaseCommand, KeygenWritesAPairOnceWithItsModes) {
  auto key = dir / "keys" / "a.key";
  // Masking with perms::all and comparing for equality also fails on extra bits, not just on
  // missing ones.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "keys" / "a.pub").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::string before = testutil::ReadFile(key);
  EXPECT_EQ(before.size(), 89u);
  // A second run with the same name must fail and leave the private key byte for byte as it was.
  auto again = RelSh(Rel(dir.str(), "keygen -out keys -name a"));
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: keys/a.key already exists \xe2\x80\x94 not overwriting a key\n");
  EXPECT_EQ(testutil::ReadFile(key), before);
  auto r = RelSh(Rel(dir.str(), "keygen -out k2 -name x"));
  EXPECT_NE(r.out.find("Public key:          " + Trimmed(testutil::ReadFile(dir / "k2" / "x.pub")) +
                       "  (k2/x.pub)\n"),
            std::string::npos)
      << r.out;
}

TEST_F(ReleaseCommand, SignsWhatOpensslVerifies) {
  auto r = RelSh(Rel(dir.str(), "sign -key keys/a.key -key keys/b.key latest.json"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signed latest.json \xe2\x86\x92 latest.json.sig\n  key " + Pub("a") + "\n  key " +
                       Pub("b") +
                       "\nUpload it together with latest.json; do not change latest.json after signing.\n");
  std::string sigs = testutil::ReadFile(dir / "latest.json.sig");
  // An Ed25519 signature has 64 bytes, which is 88 base64 characters, and a newline makes 89; two
  // signers give 178 bytes.
  ASSERT_EQ(sigs.size(), 2u * 89u);
  EXPECT_FALSE(fs::exists(dir / "latest.json.sig.tmp"));
  // Each line is a plain Ed25519 signature of the file's bytes, as openssl checks it.
  for (int i = 0; i < 2; ++i) {
    std::string name = i == 0 ? "a" : "b";
    std::string d = dir.str();
    // The fixed prefix plus the decoded key forms the DER file that openssl converts to PEM. sed
    // then picks line i + 1, so the first signature is checked with key a and the second with key
    // b, which also fixes their order.
    auto v = RelSh(
        "cd " + d +
        " && (printf '\\x30\\x2a\\x30\\x05\\x06\\x03\\x2b\\x65\\x70\\x03\\x21\\x00'; base64 -d keys/" + name +
        ".pub) > " + name + ".der && openssl pkey -pubin -inform DER -in " + name + ".der -out " + name +
        ".pem && sed -n " + std::to_string(i + 1) + "p latest.json.sig | base64 -d > " + name +
        ".sigbin && openssl pkeyutl -verify -rawin -pubin -inkey " + name + ".pem -in latest.json -sigfile " +
        name + ".sigbin");
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("Signature Verified Successfully"), std::string::npos) << v.out;
  }
  // One matching line is enough: each key verifies the two-line file by itself, and the output
  // names that key.
  for (const char* name : {"a", "b"}) {
    auto ok = RelSh(Rel(dir.str(), std::string("verify -pub keys/") + name + ".pub latest.json"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "OK: latest.json is signed by " + Pub(name) + "\n");
  }
  // The same option with the key's text instead of a path, which takes the fallback for an
  // unreadable file.
  auto by_text = RelSh(Rel(dir.str(), "verify -pub " + Pub("b") + " latest.json"));
  EXPECT_EQ(by_text.out, "OK: latest.json is signed by " + Pub("b") + "\n");
  const std::string untrusted =
      "error: latest.json is not signed by a trusted key (tampered with, or signed with another key)\n";
  EXPECT_EQ(RelSh(Rel(dir.str(), "verify -pub keys/c.pub latest.json")).err, untrusted);
  // One byte changed after signing.
  testutil::WriteFile(dir / "latest.json", "{\"version\": \"1.2.4\", \"files\": {}}\n");
  EXPECT_EQ(RelSh(Rel(dir.str(), "verify -pub keys/a.pub latest.json")).err, untrusted);
}

TEST_F(ReleaseCommand, RefusesWhatItCannotSign) {
  // Nine signers make nine signature lines, one above the accepted eight, so the self-check has to
  // stop the command.
  std::string nine;
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(RelSh(Rel(dir.str(), "keygen -out many -name k" + std::to_string(i))).status, 0);
    nine += " -key many/k" + std::to_string(i) + ".key";
  }
  testutil::WriteFile(dir / "notjson.json", "{nope");
  struct Case {
    const char* name;
    std::string args;
    std::string err;
  };
  // These cases share exit status 1 and are compared with the full error text, so a changed
  // message fails here.
  const Case cases[] = {
      {"public key as signing key", "sign -key keys/a.pub latest.json",
       "error: keys/a.pub: this is a public key (.pub), not the private signing key\n"},
      {"nine keys", "sign" + nine + " latest.json",
       "error: self-check of the signature failed: the signature file has 9 lines (at most 8)\n"},
      {"not JSON", "sign -key keys/a.key notjson.json", "error: notjson.json is not a JSON file\n"},
      {"no key", "sign latest.json",
       "error: usage: brevane release sign -key FILE [-key FILE] [-out SIG] latest.json\n"},
      {"verify without a manifest", "verify",
       "error: usage: brevane release verify [-pub KEYS|FILE] [-sig SIG] latest.json\n"},
      {"pubkey without keys", "pubkey", "error: usage: brevane release pubkey [-key FILE] [KEY ...]\n"},
      {"private key as public key", "verify -pub \"$(cat keys/a.key)\" latest.json",
       "error: a PRIVATE signing key was given where a public key is expected \xe2\x80\x94 keep it secret "
       "and use "
       "the .pub file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RelSh(Rel(dir.str(), c.args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The nine-key case gets as far as producing signatures, so this shows that the self-check runs
  // before the output file is written.
  EXPECT_FALSE(fs::exists(dir / "latest.json.sig"));
  EXPECT_FALSE(fs::exists(dir / "notjson.json.sig"));
  auto unknown = RelSh(Rel(dir.str(), "frobnicate"));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("error: unknown subcommand \"frobnicate\"\nUsage:\n")) << unknown.err;
  // With no arguments after "release" the list is empty, which is reported separately from an
  // unknown name.
  auto missing = RelSh(Rel(dir.str(), ""));
  EXPECT_TRUE(missing.err.starts_with("error: missing subcommand\nUsage:\n  brevane release keygen"))
      << missing.err;
  auto help = RelSh(Rel(dir.str(), "help"));
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage:\n")) << help.out;
  // A flag error exits with 2, unlike the failures above, which return 1.
  EXPECT_EQ(RelSh(Rel(dir.str(), "sign -bogus x latest.json")).status, 2);
}

TEST_F(ReleaseCommand, PubkeyPrintsEachKeyOnce) {
  auto r = RelSh(Rel(dir.str(), "pubkey -key keys/a.key"));
  EXPECT_EQ(r.out, Pub("a") + "\n");
  // Key a is given twice, in a comma list and as a separate argument; it is printed once, at its
  // first position.
  auto list = RelSh(Rel(dir.str(), "pubkey " + Pub("a") + "," + Pub("b") + " " + Pub("a")));
  EXPECT_EQ(list.out, Pub("a") + "," + Pub("b") + "\n");
}

TEST_F(ReleaseCommand, VerifyTrustsTheBuildsKeysAndTheEnvironments) {
  ASSERT_EQ(RelSh(Rel(dir.str(), "sign -key keys/a.key latest.json")).status, 0);
  std::string bin = BREVANE_BIN;
  // The list has a space after its comma and the signer in second place, so both the splitting and
  // the search past a key that doesn't match are exercised.
  auto env = RelSh("cd " + dir.str() + " && BREVANE_UPDATE_PUBLIC_KEY='" + Pub("c") + ", " + Pub("a") + "' " +
                   bin + " release verify latest.json");
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_EQ(env.out, "OK: latest.json is signed by " + Pub("a") + "\n");
  // The build's own key did not sign this manifest.
  auto built_in = RelSh(Rel(dir.str(), "verify latest.json"));
  EXPECT_EQ(built_in.status, 1);
  EXPECT_EQ(
      built_in.err,
      "error: latest.json is not signed by a trusted key (tampered with, or signed with another key)\n");
  auto bad = RelSh("cd " + dir.str() + " && BREVANE_UPDATE_PUBLIC_KEY=\"$(cat keys/a.key)\" " + bin +
                   " release verify latest.json");
  // The variable's name leads the message, so the user knows which of the trusted sources to
  // correct.
  EXPECT_EQ(
      bad.err,
      "error: BREVANE_UPDATE_PUBLIC_KEY: a PRIVATE signing key was given where a public key is expected "
      "\xe2\x80\x94 keep it secret and use the .pub file\n");
}

}  // namespace
}  // namespace brevane::cmd
