// Private key files and known-hosts files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "authfile.h"
#include "buffer.h"
#include "cipher.h"
#include "packet.h"
#include "testlog.h"
#include "testutil.h"
#include "userfile.h"
#include "xmalloc.h"

namespace {

// Returns the whole file as raw bytes. A file that cannot be opened gives an empty string and no
// test failure, so the caller's own comparison has to notice it.
std::string slurp(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes a file with exactly these bytes and this mode. The ASSERT macros return only from this
// helper, so a failed write is reported but the calling test still runs on.
void spit(const std::string &path, const std::string &data, mode_t mode = 0600)
{
  // The mode given to open counts only when the file is created, so an old file is removed first.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
  // The umask cuts down the mode given to open: 0644 under a umask of 077 would give 0600, and a
  // test that wants a loose file would not have one. fchmod sets the mode exactly.
  fchmod(fd, mode);
  close(fd);
}

// One 512-bit key pair is made for the whole suite and shared through static members, which the
// tests only read. The directory is new for each test and the log is cleared, so file names and
// message counts do not carry over.
class Files : public testing::Test {
protected:
  std::unique_ptr<testsupport::TempDir> tmp;
  std::string dir;
  static RandomState pool;
  static RSAPrivateKey prv;
  static RSAPublicKey pub;
  static void SetUpTestSuite()
  {
    rsa_set_mp_memory_allocation();
    fixed_pool(&pool, 21);
    rsa_generate_key(&prv, &pub, &pool, 512);
  }
  void SetUp() override
  {
    tmp = std::make_unique<testsupport::TempDir>("sshcore-files");
    dir = tmp->path();
    // Other users may search the directory. In the root-only test it is then the file's own 0600
    // mode that keeps uid 65534 out, not the directory.
    chmod(dir.c_str(), 0755);
    testlog_reset();
  }
  void TearDown() override
  {
    tmp.reset();
  }
  // The offset of the secret part of a saved key file.
  size_t secret_offset(const std::string &file)
  {
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, file.data(), (unsigned int)file.size());
    // Skips the fixed head: the identifier, one cipher byte, the 4-byte zero and the 4-byte bit
    // count. With the 36-byte identifier the two numbers n and e start at byte 45.
    buffer_consume(&b, AUTHFILE_ID_LEN + 1 + 4 + 4);
    mpz_t v;
    mpz_init(v);
    // Both numbers are read into the same variable, because only the advance of the buffer matters
    // here. The comment string that follows is dropped in the same way.
    buffer_get_mp_int(&b, v);
    buffer_get_mp_int(&b, v);
    xfree(buffer_get_string(&b, NULL));
    // What is still unread is the secret part, so the file size less the remaining length is its
    // offset. This holds only while the reads above follow the order in which the file is written.
    size_t off = file.size() - buffer_len(&b);
    mpz_clear(v);
    buffer_free(&b);
    return off;
  }
};
RandomState Files::pool;
RSAPrivateKey Files::prv;
RSAPublicKey Files::pub;

// Compares the secret members as well as the public ones. The EXPECT macros let all the differing
// members of a damaged key show in one run.
void expect_same_key(const RSAPrivateKey &a, const RSAPrivateKey &b)
{
  EXPECT_EQ(a.bits, b.bits);
  EXPECT_EQ(mpz_cmp(a.n, b.n), 0);
  EXPECT_EQ(mpz_cmp(a.e, b.e), 0);
  EXPECT_EQ(mpz_cmp(a.d, b.d), 0);
  EXPECT_EQ(mpz_cmp(a.u, b.u), 0);
  EXPECT_EQ(mpz_cmp(a.p, b.p), 0);
  EXPECT_EQ(mpz_cmp(a.q, b.q), 0);
}

TEST_F(Files, KeyFileWithPassphrase)
{
  std::string path = dir + "/identity";
  ASSERT_EQ(save_private_key(geteuid(), path.c_str(), "open sesame", &prv, "joe@desk", &pool), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The clear part byte for byte.
  std::string file = slurp(path);
  Buffer expect;
  buffer_init(&expect);
  // The count of 36 takes in 35 characters and the terminating NUL, which belongs to the format.
  // The cipher byte therefore sits at index 36, where the other tests read and patch it.
  buffer_append(&expect, "KERWIN PRIVATE KEY FILE FORMAT 1.1\n", 36); // with its NUL
  buffer_put_char(&expect, SSH_CIPHER_3DES);
  buffer_put_int(&expect, 0);
  buffer_put_int(&expect, 512);
  buffer_put_mp_int(&expect, prv.n);
  buffer_put_mp_int(&expect, prv.e);
  buffer_put_string(&expect, "joe@desk", 8);
  ASSERT_GT(file.size(), buffer_len(&expect));
  EXPECT_EQ(file.substr(0, buffer_len(&expect)), std::string(buffer_ptr(&expect), buffer_len(&expect)));
  // The encrypted rest must be whole 8-byte blocks, the block size of 3DES.
  EXPECT_EQ((file.size() - buffer_len(&expect)) % 8, 0u);
  buffer_free(&expect);

  // Handed over uninitialized: a successful load fills it in, and the caller then clears it.
  RSAPrivateKey back;
  char *comment = NULL;
  ASSERT_EQ(load_private_key(geteuid(), path.c_str(), "open sesame", &back, &comment), 1);
  expect_same_key(prv, back);
  EXPECT_STREQ(comment, "joe@desk");
  xfree(comment);
  rsa_clear_private_key(&back);

  // One letter differs from the right passphrase. The load must return 0 rather than hand out a
  // garbled key, and it names the file in a debug message.
  EXPECT_EQ(load_private_key(geteuid(), path.c_str(), "open sesane", &back, NULL), 0);
  EXPECT_EQ(testlog_count("debug: Bad passphrase supplied for key file " + path + "."), 1);

  RSAPublicKey pk;
  // No passphrase is given: n, e and the comment are in the clear part of the file.
  ASSERT_EQ(load_public_key(geteuid(), path.c_str(), &pk, &comment), 1);
  EXPECT_EQ(pk.bits, 512u);
  EXPECT_EQ(mpz_cmp(pk.n, pub.n), 0);
  EXPECT_EQ(mpz_cmp(pk.e, pub.e), 0);
  EXPECT_STREQ(comment, "joe@desk");
  xfree(comment);
  rsa_clear_public_key(&pk);
}

TEST_F(Files, KeyFileWithoutPassphraseAndLooseOldFile)
{
  std::string path = dir + "/host_key";
  // The key file already exists with mode 0644. Saving over it must tighten the mode to 0600,
  // which passing 0600 to open would not do for an existing file.
  spit(path, "an old key", 0644);
  ASSERT_EQ(save_private_key(geteuid(), path.c_str(), "", &prv, "host", &pool), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string file = slurp(path);
  // An empty passphrase selects no cipher, and the file says so in the byte after the identifier.
  EXPECT_EQ(file[36], SSH_CIPHER_NONE);
  RSAPrivateKey back;
  ASSERT_EQ(load_private_key(geteuid(), path.c_str(), "", &back, NULL), 1);
  expect_same_key(prv, back);
  rsa_clear_private_key(&back);
}

TEST_F(Files, KeyFileCiphersAndLimits)
{
  std::string path = dir + "/k";
  ASSERT_EQ(save_private_key(geteuid(), path.c_str(), "", &prv, "c", &pool), 1);
  // Saved without a passphrase, the secret part is plain, so the test can encrypt it or relabel it
  // by hand.
  std::string clear = slurp(path);
  size_t off = secret_offset(clear);

  // The secret part under IDEA: an offered cipher, so it loads.
  std::string idea = clear;
  // The cipher byte must name the cipher used below. Only the bytes from off onward are encrypted,
  // in place, since the loader needs the head in the clear to learn the cipher.
  idea[36] = SSH_CIPHER_IDEA;
  CipherContext ctx;
  cipher_set_key_string(&ctx, SSH_CIPHER_IDEA, "pw", 1);
  cipher_encrypt(&ctx, (unsigned char *)&idea[off], (const unsigned char *)&idea[off],
                 (unsigned int)(idea.size() - off));
  spit(path, idea);
  RSAPrivateKey back;
  ASSERT_EQ(load_private_key(geteuid(), path.c_str(), "pw", &back, NULL), 1);
  expect_same_key(prv, back);
  rsa_clear_private_key(&back);

  // DES has a name but is not accepted for key files, and 200 has no name and is logged as
  // unknown. Only the cipher byte is changed, so the refusal can come from nothing else.
  const struct {
    int cipher;
    const char *name;
  } refused[] = {{SSH_CIPHER_DES, "des"}, {200, "unknown"}};
  for (const auto &r : refused) {
    std::string f = clear;
    f[36] = (char)r.cipher;
    spit(path, f);
    testlog_reset();
    EXPECT_EQ(load_private_key(geteuid(), path.c_str(), "", &back, NULL), 0);
    EXPECT_EQ(testlog_count(std::string("debug: Unsupported cipher ") + r.name +
                            " used in key file " + path + "."),
              1);
  }

  // The size limit is exclusive: a file of exactly AUTHFILE_MAX_SIZE bytes is refused as too big,
  // while one byte less is read and then rejected for its contents.
  spit(path, std::string(AUTHFILE_MAX_SIZE, 'x'));
  testlog_reset();
  EXPECT_EQ(load_public_key(geteuid(), path.c_str(), NULL, NULL), 0);
  EXPECT_EQ(testlog_count("debug: Authentication file too big: " + path), 1);
  spit(path, std::string(AUTHFILE_MAX_SIZE - 1, 'x'));
  testlog_reset();
  RSAPublicKey pk;
  EXPECT_EQ(load_public_key(geteuid(), path.c_str(), &pk, NULL), 0);
  EXPECT_EQ(testlog_count("debug: Bad key file " + path + "."), 1);
  EXPECT_EQ(load_private_key(geteuid(), (dir + "/missing").c_str(), "", &back, NULL), 0);
}

TEST(HostPatterns, Lists)
{
  // A matching negated element beats a positive match on either side of it, and case is ignored. A
  // list with nothing but negations accepts no host, and empty elements are passed over.
  const struct {
    const char *host, *patterns;
    int expect;
  } cases[] = {
    {"good.example.org", "*.example.org,!bad.example.org", 1},
    {"bad.example.org", "*.example.org,!bad.example.org", 0},
    {"bad.example.org", "!bad.example.org,*.example.org", 0},
    {"good.example.org", "Good.Example.ORG", 1},
    {"other.net", "*.example.org", 0},
    {"other.net", "", 0},
    {"other.net", "!x.org", 0},
    {"a.b", "x,,a.b", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(match_hostname(c.host, NULL, c.patterns, (unsigned int)strlen(c.patterns)),
              c.expect)
        << c.host << " ~ " << c.patterns;
  // An element of 1023 characters makes the whole match fail, even though a later element fits.
  // One of 1022 is merely a mismatch and the search goes on.
  std::string huge = std::string(1023, 'a') + ",good.example.org";
  EXPECT_EQ(match_hostname("good.example.org", NULL, huge.c_str(), (unsigned int)huge.size()), 0);
  std::string fits = std::string(1022, 'a') + ",good.example.org";
  EXPECT_EQ(match_hostname("good.example.org", NULL, fits.c_str(), (unsigned int)fits.size()), 1);
  // The length bounds the list.
  EXPECT_EQ(match_hostname("a.org", NULL, "a.org,b.org", 3), 0);
}

TEST(HostPatterns, KeyNumbers)
{
  mpz_t e, n;
  mpz_inits(e, n, NULL);
  unsigned int bits;
  // A writable array, as the reader takes a char ** and moves the pointer along. Blanks before the
  // numbers and after the last one are skipped, so cp ends at the comment.
  char line[] = " \t1024 35 123456789012345678901234567890 \tcomment here";
  char *cp = line;
  ASSERT_EQ(auth_rsa_read_key(&cp, &bits, e, n), 1);
  EXPECT_EQ(bits, 1024u);
  EXPECT_EQ(mpz_cmp_ui(e, 35), 0);
  char *digits = mpz_get_str(NULL, 10, n);
  EXPECT_STREQ(digits, "123456789012345678901234567890");
  free(digits);
  EXPECT_STREQ(cp, "comment here");
  // In turn: no digits for the bits, a missing n, a negative e, an empty line and an n that is not
  // a number.
  for (const char *bad : {"x 35 7", "1024 35", "1024 -35 7", "", "1024 35 x"}) {
    std::string copy = bad;
    cp = &copy[0];
    EXPECT_EQ(auth_rsa_read_key(&cp, &bits, e, n), 0) << bad;
  }
  mpz_clears(e, n, NULL);
}

// Gives the decimal "bits e n" that follows the host names on a known-hosts line, such as "512 35
// 77". The tests use it both to write files and to check what the writer produced.
std::string key_text(unsigned int bits, const mpz_t e, const mpz_t n)
{
  char *es = mpz_get_str(NULL, 10, e), *ns = mpz_get_str(NULL, 10, n);
  std::string s = std::to_string(bits) + " " + es + " " + ns;
  free(es);
  free(ns);
  return s;
}

TEST_F(Files, KnownHosts)
{
  mpz_t other_n;
  mpz_init_set(other_n, pub.n);
  mpz_add_ui(other_n, other_n, 2);
  std::string k = key_text(512, pub.e, pub.n), other = key_text(512, pub.e, other_n);
  std::string path = dir + "/known_hosts";
  // The two first.example.net lines carry a wrong key and then the right one: a mismatch must not
  // end the search. The broken line has no readable numbers and counts as absent, so its host is
  // new, not changed.
  spit(path, "# known hosts\n"
             "\n"
             "   \t\n"
             "*.example.org,!bad.example.org " + k + "\n"
             "first.example.net " + other + "\n"
             "first.example.net " + k + " the right one\n"
             "changed.example.net " + other + "\n"
             "broken.example.net 512 x y\n"
             "10.1.* " + k + "\n");
  const struct {
    const char *host;
    HostStatus expect;
  } cases[] = {
    {"good.example.org", HOST_OK},   {"bad.example.org", HOST_NEW},
    {"first.example.net", HOST_OK},  {"changed.example.net", HOST_CHANGED},
    {"broken.example.net", HOST_NEW}, {"10.1.2.3", HOST_OK},
    {"elsewhere.com", HOST_NEW},
  };
  for (const auto &c : cases)
    EXPECT_EQ(check_host_in_hostfile(geteuid(), path.c_str(), c.host, 512, pub.e, pub.n), c.expect)
        << c.host;
  // The name matches but the key does not, which is a changed host. A missing file, below, merely
  // makes the host new.
  EXPECT_EQ(check_host_in_hostfile(geteuid(), path.c_str(), "good.example.org", 512, pub.e, other_n),
            HOST_CHANGED);
  EXPECT_EQ(check_host_in_hostfile(geteuid(), (dir + "/none").c_str(), "good.example.org", 512,
                                   pub.e, pub.n),
            HOST_NEW);
  mpz_clear(other_n);
}

TEST_F(Files, AddedHostLines)
{
  std::string path = dir + "/new_hosts";
  ASSERT_EQ(add_host_to_hostfile(geteuid(), path.c_str(), "one.example.org", 512, pub.e, pub.n), 1);
  ASSERT_EQ(add_host_to_hostfile(geteuid(), path.c_str(), std::string(600, 'h').c_str(), 512,
                                 pub.e, pub.n),
            1);
  std::string k = key_text(512, pub.e, pub.n);
  // The 600-character name is cut to 500 on writing, and the key after it stays whole.
  EXPECT_EQ(slurp(path), "one.example.org " + k + "\n" + std::string(500, 'h') + " " + k + "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(check_host_in_hostfile(geteuid(), path.c_str(), "one.example.org", 512, pub.e, pub.n),
            HOST_OK);
  EXPECT_EQ(add_host_to_hostfile(geteuid(), (dir + "/no/such").c_str(), "x", 512, pub.e, pub.n), 0);

  // A last line without its newline keeps its own line.
  std::string edited = dir + "/edited_hosts";
  // Without a newline put in first, the added name would run into the digits of the old key and
  // its host would be lost.
  spit(edited, "other.example.org " + k);
  ASSERT_EQ(add_host_to_hostfile(geteuid(), edited.c_str(), "one.example.org", 512, pub.e, pub.n), 1);
  EXPECT_EQ(slurp(edited), "other.example.org " + k + "\none.example.org " + k + "\n");
  EXPECT_EQ(check_host_in_hostfile(geteuid(), edited.c_str(), "one.example.org", 512, pub.e, pub.n),
            HOST_OK);
  EXPECT_EQ(check_host_in_hostfile(geteuid(), edited.c_str(), "other.example.org", 512, pub.e, pub.n),
            HOST_OK);
}

TEST_F(Files, HostLinesAreReadAsWholeAsTheyAreWritten)
{
  // A key of 60000 bits: its line runs past 18000 characters.
  mpz_t e, n, other_n;
  mpz_init_set_ui(e, 35);
  mpz_init(n);
  // 2^60000 - 1 has 18062 decimal digits. It need not be a real modulus, because the host file
  // code only writes, reads and compares it.
  mpz_ui_pow_ui(n, 2, 60000);
  mpz_sub_ui(n, n, 1);
  mpz_init(other_n);
  // The two numbers end in 5 and 3 and agree in the digits before, so a reader that dropped the
  // end of the line could not tell them apart.
  mpz_sub_ui(other_n, n, 2);
  std::string path = dir + "/big_hosts";
  ASSERT_EQ(add_host_to_hostfile(geteuid(), path.c_str(), "big.example.org", 60000, e, n), 1);
  ASSERT_GT(slurp(path).size(), 18000u);
  EXPECT_EQ(check_host_in_hostfile(geteuid(), path.c_str(), "big.example.org", 60000, e, n), HOST_OK);
  EXPECT_EQ(check_host_in_hostfile(geteuid(), path.c_str(), "big.example.org", 60000, e, other_n),
            HOST_CHANGED);

  // A line longer than any written is passed over, and the next one read.
  std::string k = key_text(512, pub.e, pub.n);
  spit(path, std::string(70000, 'x') + " " + k + "\n" + "next.example.org " + k + "\n");
  EXPECT_EQ(check_host_in_hostfile(geteuid(), path.c_str(), "next.example.org", 512, pub.e, pub.n),
            HOST_OK);
  mpz_clear(e);
  mpz_clear(n);
  mpz_clear(other_n);
}

TEST_F(Files, UnreadableKnownHostsTellsThePeer)
{
  // Only root can act for uid 65534 below.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  std::string path = dir + "/root_hosts";
  spit(path, "x 1 2 3\n", 0600);
  int to_peer[2];
  ASSERT_EQ(pipe(to_peer), 0);
  int from_peer = open("/dev/null", O_RDONLY);
  packet_set_connection(from_peer, to_peer[1], &pool);
  userfile_init("nobody", 65534, 65534, NULL, NULL);
  EXPECT_EQ(check_host_in_hostfile(65534, path.c_str(), "x", 512, pub.e, pub.n), HOST_NEW);
  userfile_uninit();
  // The read loop below ends only at end of file, which needs the write end of the pipe closed.
  // Were it still open, the loop would block once the messages were drained.
  packet_close();
  // Two DEBUG messages went to the peer.
  std::string wire;
  char buf[4096];
  ssize_t got;
  while ((got = read(to_peer[0], buf, sizeof(buf))) > 0)
    wire.append(buf, (size_t)got);
  close(to_peer[0]);
  EXPECT_NE(wire.find("Could not open " + path + " for reading."), std::string::npos);
  EXPECT_NE(wire.find("If your home directory is on an NFS volume, it may need to be "
                      "world-readable."),
            std::string::npos);
}

} // namespace
