#include "crypto/minisign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace nolvane::crypto {
namespace {

constexpr char kMinisign[] = "/usr/bin/minisign";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Keys and signatures made once by the real minisign tool.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kMinisign, X_OK) != 0) return;
    char dir_template[] = "/tmp/minisign-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    file_ = "the update file\n" + std::string(1000, 'x') + "\n";
    write_file(dir_ / "update.bin", file_);
    auto run = [](const std::string& arguments) {
      std::string command = std::string(kMinisign) + " " + arguments + " >/dev/null 2>&1";
      return std::system(command.c_str()) == 0;
    };
    const std::string d = "'" + dir_.string() + "/";
    ASSERT_TRUE(run("-G -W -p " + d + "a.pub' -s " + d + "a.key'"));
    ASSERT_TRUE(run("-G -W -p " + d + "b.pub' -s " + d + "b.key'"));
    ASSERT_TRUE(run("-S -s " + d + "a.key' -m " + d + "update.bin' -x " + d +
                    "hashed.sig' -t 'release 1.4.2\tnightly'"));
    ASSERT_TRUE(run("-S -l -s " + d + "a.key' -m " + d + "update.bin' -x " + d + "legacy.sig'"));
    ASSERT_TRUE(run("-S -s " + d + "b.key' -m " + d + "update.bin' -x " + d + "other.sig'"));
    public_a_ = read_file(dir_ / "a.pub");
    public_b_ = read_file(dir_ / "b.pub");
    hashed_ = read_file(dir_ / "hashed.sig");
    legacy_ = read_file(dir_ / "legacy.sig");
    other_ = read_file(dir_ / "other.sig");
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_EQ(access(kMinisign, X_OK), 0) << kMinisign << " is missing (install minisign)";
    ASSERT_FALSE(hashed_.empty()) << "minisign did not sign the test file";
  }

  static MinisignPublicKey key_a() { return parse_minisign_public_key(public_a_).value(); }

  // The key id as the tool writes it at the end of the public key's comment.
  static std::string tool_key_id(const std::string& public_text) {
    std::string first = public_text.substr(0, public_text.find('\n'));
    return first.substr(first.rfind(' ') + 1);
  }

  static inline std::filesystem::path dir_;
  static inline std::string file_;
  static inline std::string public_a_, public_b_, hashed_, legacy_, other_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Decodes line `index`, lets `change` alter its bytes, encodes it again.
std::string change_blob(const std::string& text, std::size_t index,
                        const std::function<void(Bytes&)>& change) {
  std::vector<std::string> lines = lines_of(text);
  Bytes blob = base64_decode(lines.at(index)).value();
  change(blob);
  lines.at(index) = base64_encode(blob);
  return join_lines(lines);
}

TEST_F(MinisignTest, AcceptsWhatTheToolSigned) {
  MinisignPublicKey key = key_a();
  EXPECT_EQ(minisign_key_id_text(key.key_id), tool_key_id(public_a_));

  auto hashed = parse_minisign_signature(hashed_);
  ASSERT_TRUE(hashed.has_value()) << hashed.error();
  EXPECT_EQ(hashed->algorithm, MinisignAlgorithm::kPrehashed);
  auto comment = verify_minisign(key, *hashed, to_bytes(file_));
  ASSERT_TRUE(comment.has_value()) << comment.error();
  EXPECT_EQ(*comment, "release 1.4.2\tnightly");

  auto legacy = parse_minisign_signature(legacy_);
  ASSERT_TRUE(legacy.has_value()) << legacy.error();
  EXPECT_EQ(legacy->algorithm, MinisignAlgorithm::kPlain);
  comment = verify_minisign(key, *legacy, to_bytes(file_));
  ASSERT_TRUE(comment.has_value()) << comment.error();
  EXPECT_TRUE(comment->starts_with("timestamp:")) << *comment;
}

// The digest form: the same file hashed in uneven pieces is accepted for a
// prehashed signature; a plain one is refused even for the right file.
TEST_F(MinisignTest, DigestFormTakesPiecesAndOnlyPrehashedSignatures) {
  const MinisignPublicKey key = key_a();
  MinisignHasher hasher;
  const Bytes bytes = to_bytes(file_);
  for (std::size_t at = 0; at < bytes.size(); at += 7)
    hasher.update(BytesView(bytes).subspan(at, std::min<std::size_t>(7, bytes.size() - at)));
  const Bytes digest = hasher.finish();
  ASSERT_EQ(digest.size(), 64u);

  auto comment = verify_minisign_digest(key, parse_minisign_signature(hashed_).value(), digest);
  ASSERT_TRUE(comment.has_value()) << comment.error();
  EXPECT_EQ(*comment, "release 1.4.2\tnightly");
  Bytes wrong = digest;
  wrong[0] ^= 1;
  EXPECT_EQ(verify_minisign_digest(key, parse_minisign_signature(hashed_).value(), wrong).error(),
            "the signature does not match the file");
  EXPECT_EQ(verify_minisign_digest(key, parse_minisign_signature(legacy_).value(), digest).error(),
            "the signature covers the whole file instead of its digest");
}

TEST_F(MinisignTest, AcceptsTheBase64FormsOfBothFiles) {
  // A built-in key: the whole public-key file in base64. Its length varies
  // with the key: the tool writes the id in the comment without leading zeros.
  std::string built_in = base64_encode(to_bytes(public_a_));
  auto key = parse_minisign_public_key_base64(built_in);
  ASSERT_TRUE(key.has_value()) << key.error();
  auto signature = parse_minisign_signature_base64(base64_encode(to_bytes(hashed_)));
  ASSERT_TRUE(signature.has_value()) << signature.error();
  EXPECT_TRUE(verify_minisign(*key, *signature, to_bytes(file_)).has_value());

  EXPECT_EQ(parse_minisign_public_key_base64(built_in + "A").error(),
            "the public key is not a minisign public key: the text is not base64");
}

TEST_F(MinisignTest, RefusesChangesAndOtherKeys) {
  const std::string other_key_error = "the signature was made with another key (" + tool_key_id(public_b_) +
                                      ", not " + tool_key_id(public_a_) + ")";
  std::string changed_file = file_;
  changed_file[3] ^= 1;
  struct Row {
    const char* name;
    std::string signature;
    std::string file;
    std::string error;
  };
  const Row rows[] = {
      {"changed file byte, hashed", hashed_, changed_file, "the signature does not match the file"},
      {"changed file byte, legacy", legacy_, changed_file, "the signature does not match the file"},
      {"empty file", hashed_, "", "the signature does not match the file"},
      {"changed signature byte", change_blob(hashed_, 1, [](Bytes& b) { b[40] ^= 0x20; }), file_,
       "the signature does not match the file"},
      // A hashed signature read as a plain one covers different bytes.
      {"algorithm switched", change_blob(hashed_, 1, [](Bytes& b) { b[1] = 'd'; }), file_,
       "the signature does not match the file"},
      {"changed trusted comment",
       [&] {
         auto lines = lines_of(hashed_);
         lines[2] = "trusted comment: release 9.9.9\tnightly";
         return join_lines(lines);
       }(),
       file_, "the trusted comment does not match its signature"},
      {"changed global signature byte", change_blob(hashed_, 3, [](Bytes& b) { b[0] ^= 1; }), file_,
       "the trusted comment does not match its signature"},
      {"another key", other_, file_, other_key_error},
      // The key id is a label, not the check: a forged one still fails.
      {"another key with our key id",
       change_blob(other_, 1,
                   [&](Bytes& b) {
                     MinisignKeyId id = key_a().key_id;
                     std::copy(id.begin(), id.end(), b.begin() + 2);
                   }),
       file_, "the signature does not match the file"},
  };
  MinisignPublicKey key = key_a();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto signature = parse_minisign_signature(row.signature);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    auto result = verify_minisign(key, *signature, to_bytes(row.file));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.error);
  }
}

TEST_F(MinisignTest, ParsesSignatureTextsExactly) {
  const std::vector<std::string> lines = lines_of(hashed_);
  auto with_line = [&](std::size_t index, std::string line) {
    auto changed = lines;
    changed[index] = std::move(line);
    return join_lines(changed);
  };
  // The blob line ends in "=": its last character carries two spare bits.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string spare_bits = lines[1];
  ASSERT_TRUE(spare_bits.ends_with("="));
  char& last = spare_bits[spare_bits.size() - 2];
  last = kAlphabet[kAlphabet.find(last) ^ 1];
  const std::string prefix = "the signature is not a minisign signature: ";
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"as written", hashed_, ""},
      {"without the last line feed", hashed_.substr(0, hashed_.size() - 1), ""},
      {"with CR LF line ends", lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n",
       ""},
      {"empty", "", prefix + "the text does not have four lines"},
      {"three lines", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",
       prefix + "the text does not have four lines"},
      {"a fifth line", hashed_ + "\n", prefix + "the text does not have four lines"},
      {"no untrusted comment", with_line(0, "comment: x"),
       prefix + "the first line is not an untrusted comment"},
      {"signature not base64", with_line(1, lines[1].substr(1)), prefix + "the signature line is not base64"},
      {"spare base64 bits set", with_line(1, spare_bits), prefix + "the signature line is not base64"},
      {"signature too short", with_line(1, base64_encode(Bytes(73, 'E'))),
       prefix + "the signature is not 74 bytes"},
      {"unknown algorithm", change_blob(hashed_, 1, [](Bytes& b) { b[0] = 'X'; }),
       prefix + "the signature algorithm is neither Ed nor ED"},
      {"no trusted comment", with_line(2, "untrusted comment: x"),
       prefix + "the third line is not a trusted comment"},
      {"global signature not base64", with_line(3, "#" + lines[3].substr(1)),
       prefix + "the comment signature line is not base64"},
      {"global signature too long", with_line(3, base64_encode(Bytes(65, 1))),
       prefix + "the comment signature is not 64 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto signature = parse_minisign_signature(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(signature.has_value()) << signature.error();
      EXPECT_TRUE(verify_minisign(key_a(), *signature, to_bytes(file_)).has_value());
    } else {
      ASSERT_FALSE(signature.has_value());
      EXPECT_EQ(signature.error(), row.error);
    }
  }
}

TEST_F(MinisignTest, ParsesPublicKeyTextsExactly) {
  const std::vector<std::string> lines = lines_of(public_a_);
  const std::string prefix = "the public key is not a minisign public key: ";
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  const Row rows[] = {
      {"key line only", lines[1] + "\n", prefix + "the text does not have two lines"},
      {"a third line", public_a_ + "x\n", prefix + "the text does not have two lines"},
      {"no untrusted comment", "minisign public key\n" + lines[1] + "\n",
       prefix + "the first line is not an untrusted comment"},
      {"key not base64", lines[0] + "\n" + lines[1] + "!\n", prefix + "the key line is not base64"},
      {"key too long", lines[0] + "\n" + base64_encode(Bytes(43, 'd')) + "\n",
       prefix + "the key is not 42 bytes"},
      // "ED" marks hashed signatures, never a key.
      {"not an Ed25519 key", change_blob(public_a_, 1, [](Bytes& b) { b[1] = 'D'; }),
       prefix + "the key is not an Ed25519 key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = parse_minisign_public_key(row.text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), row.error);
  }
}

}  // namespace
}  // namespace nolvane::crypto
