/*
 * Runs a small authentication agent in a forked child, so that client code can be tried against
 * both proper and broken answers. The parent binds and listens before it forks, and clients can
 * therefore connect as soon as test_agent_start returns. The child takes one connection at a time,
 * reads requests framed by a 4-byte length, and hands each to serve_request, which builds one
 * reply. The key list lives in the child's memory: it outlasts single connections and ends with
 * the process. The mode is fixed at the start and decides where the answers go wrong.
 */
#include "test_agent.h"

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "authfd.h"
#include "buffer.h"
#include "cipher.h"
#include "rsa.h"
#include "xmalloc.h"

namespace {

// Owned by the list below. The key's integers have no destructor, so rsa_clear_private_key must
// come before delete.
struct Identity {
  RSAPrivateKey key;
  std::string comment;
};

std::vector<Identity *> identities;

// Goes on after short reads until n bytes are in. False means end of file or an error, possibly
// with part of the data already stored.
bool read_n(int fd, char *p, size_t n)
{
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0)
      return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

void write_n(int fd, const char *p, size_t n)
{
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0)
      return;
    p += w;
    n -= (size_t)w;
  }
}

// The length counts the body only, not its own four bytes: a reply of just a type byte is sent as
// length 1 and that byte.
void reply(int fd, Buffer *b)
{
  char len[4];
  put_u32(len, buffer_len(b));
  write_n(fd, len, 4);
  write_n(fd, buffer_ptr(b), buffer_len(b));
}

void simple(int fd, int type)
{
  Buffer b;
  buffer_init(&b);
  buffer_put_char(&b, type);
  reply(fd, &b);
  buffer_free(&b);
}

// Compares the modulus alone. The key found still belongs to the list.
Identity *find(const mpz_t n)
{
  for (Identity *id : identities)
    if (mpz_cmp(id->key.n, n) == 0)
      return id;
  return NULL;
}

void serve_request(int fd, Buffer *in, TestAgentMode mode)
{
  int type = buffer_get_char(in);
  if (mode == TEST_AGENT_HUGE_REPLY) {
    char len[4];
    // Only the length goes out, one above the limit, and no body follows. The client has to refuse
    // on the length alone or it would wait for data.
    put_u32(len, AGENT_MAX_REPLY + 1);
    write_n(fd, len, 4);
    return;
  }
  if (mode == TEST_AGENT_BAD_TYPE) {
    simple(fd, 9);
    return;
  }
  Buffer out;
  buffer_init(&out);
  switch (type) {
  case AGENT_REQUEST_IDENTITIES:
    buffer_put_char(&out, AGENT_IDENTITIES_ANSWER);
    // The count is one too many and no keys follow it, so the client must check the number before
    // it reads entries.
    if (mode == TEST_AGENT_TOO_MANY) {
      buffer_put_int(&out, AGENT_MAX_IDENTITIES + 1);
      break;
    }
    // Refusing here means a well-formed answer with zero keys, not a failure message.
    buffer_put_int(&out, mode == TEST_AGENT_REFUSE ? 0 : (uint32_t)identities.size());
    if (mode != TEST_AGENT_REFUSE)
      for (Identity *id : identities) {
        buffer_put_int(&out, id->key.bits);
        buffer_put_mp_int(&out, id->key.e);
        buffer_put_mp_int(&out, id->key.n);
        buffer_put_string(&out, id->comment.data(), (unsigned int)id->comment.size());
      }
    break;
  case AGENT_RSA_CHALLENGE: {
    mpz_t e, n, challenge, plain;
    mpz_inits(e, n, challenge, plain, NULL);
    (void)buffer_get_int(in);
    // The fields are read in wire order, and those not needed, such as the exponent, are read only
    // to reach the next one.
    buffer_get_mp_int(in, e);
    buffer_get_mp_int(in, n);
    buffer_get_mp_int(in, challenge);
    unsigned char session_id[16];
    buffer_get(in, (char *)session_id, 16);
    (void)buffer_get_int(in);
    Identity *id = mode == TEST_AGENT_REFUSE ? NULL : find(n);
    if (id == NULL) {
      buffer_put_char(&out, AGENT_FAILURE);
    } else {
      rsa_private_decrypt(plain, challenge, &id->key);
      unsigned char buf[32], response[16];
      // Always 32 bytes, with leading zeros kept, because the client hashes the same width. The
      // response is the MD5 of these 32 bytes and the 16-byte session id.
      mp_linearize_msb_first(buf, 32, plain);
      MD5Context md;
      MD5Init(&md);
      MD5Update(&md, buf, 32);
      MD5Update(&md, session_id, 16);
      MD5Final(response, &md);
      buffer_put_char(&out, AGENT_RSA_RESPONSE);
      buffer_append(&out, (const char *)response, 16);
    }
    mpz_clears(e, n, challenge, plain, NULL);
    break;
  }
  case AGENT_ADD_IDENTITY: {
    Identity *id = new Identity;
    id->key.bits = buffer_get_int(in);
    // This is the order of the numbers in the message and must not be changed to that of the
    // struct.
    mpz_t *parts[] = {&id->key.n, &id->key.e, &id->key.d, &id->key.u, &id->key.p, &id->key.q};
    for (mpz_t *m : parts) {
      mpz_init(*m);
      buffer_get_mp_int(in, *m);
    }
    char *comment = buffer_get_string(in, NULL);
    id->comment = comment;
    xfree(comment);
    // The request is read in full even when it is refused, and the key is then cleared. In this
    // mode the list therefore stays empty.
    if (mode == TEST_AGENT_REFUSE) {
      rsa_clear_private_key(&id->key);
      delete id;
      buffer_put_char(&out, AGENT_FAILURE);
    } else {
      identities.push_back(id);
      buffer_put_char(&out, AGENT_SUCCESS);
    }
    break;
  }
  case AGENT_REMOVE_IDENTITY: {
    mpz_t e, n;
    mpz_inits(e, n, NULL);
    (void)buffer_get_int(in);
    buffer_get_mp_int(in, e);
    buffer_get_mp_int(in, n);
    int found = 0;
    for (size_t i = 0; i < identities.size(); i++)
      if (mode != TEST_AGENT_REFUSE && mpz_cmp(identities[i]->key.n, n) == 0) {
        rsa_clear_private_key(&identities[i]->key);
        delete identities[i];
        identities.erase(identities.begin() + (long)i);
        found = 1;
        // The erase has shifted the later entries, so the loop stops here. Of two entries with the
        // same modulus only the first goes.
        break;
      }
    buffer_put_char(&out, found ? AGENT_SUCCESS : AGENT_FAILURE);
    mpz_clears(e, n, NULL);
    break;
  }
  case AGENT_REMOVE_ALL_IDENTITIES:
    for (Identity *id : identities) {
      rsa_clear_private_key(&id->key);
      delete id;
    }
    identities.clear();
    buffer_put_char(&out, mode == TEST_AGENT_REFUSE ? AGENT_FAILURE : AGENT_SUCCESS);
    break;
  default:
    buffer_put_char(&out, AGENT_FAILURE);
  }
  reply(fd, &out);
  buffer_free(&out);
}

[[noreturn]] void serve(int listener, TestAgentMode mode)
{
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0)
      continue;
    for (;;) {
      char len[4];
      if (!read_n(fd, len, 4))
        break;
      uint32_t n = get_u32(len);
      // Checked before any space is set aside for the request; a longer one ends the connection.
      if (n > 100000)
        break;
      Buffer in;
      buffer_init(&in);
      char *cp;
      buffer_append_space(&in, &cp, n);
      if (!read_n(fd, cp, n)) {
        buffer_free(&in);
        break;
      }
      serve_request(fd, &in, mode);
      buffer_free(&in);
    }
    close(fd);
  }
}

} // namespace

pid_t test_agent_start(const std::string &path, TestAgentMode mode)
{
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  // A killed agent leaves its socket file behind, and bind fails on a path that exists.
  unlink(path.c_str());
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof(addr)) < 0 ||
      listen(listener, 5) < 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Signal settings are inherited through fork, so a SIGTERM ignored or handled by the test
    // program would otherwise stay that way here.
    signal(SIGTERM, SIG_DFL);
    serve(listener, mode);
  }
  // Were the parent to keep its copy, the socket would go on listening after the child's death and
  // clients would hang instead of being refused.
  close(listener);
  return pid;
}

void test_agent_stop(pid_t pid)
{
  // test_agent_start returns -1 on failure, and kill with -1 or 0 would signal many processes, not
  // one.
  if (pid <= 0)
    return;
  kill(pid, SIGKILL);
  int status;
  // Reaps the child, so that it is surely gone on return and leaves no zombie.
  waitpid(pid, &status, 0);
}
