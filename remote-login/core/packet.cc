/*
 * Frames, checksums, encrypts and optionally compresses packets over one connection, whose whole
 * state is in the statics below. To send, packet_start and the packet_put calls build a plain
 * packet, packet_send encrypts it into the output queue, and packet_write_poll or
 * packet_write_wait hands the queue to the descriptor. Incoming bytes collect in input until
 * packet_read_poll finds a whole packet, decrypts it and returns its type; the packet_get calls
 * then take its fields in order. packet_set_connection comes first, and each received packet must
 * be used up before the next is parsed.
 */
#include "packet.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "buffer.h"
#include "cipher.h"
#include "xmalloc.h"

// Nonzero makes packet_disconnect pass its text to debug as well; that copy is not cut to the 100
// characters fatal prints.
int packet_disconnect_reports_debug = 0;

static int connection_in = -1;
static int connection_out = -1;
// One cipher serves both directions. packet_send looks at this to choose random or zero padding,
// packet_read_poll to decide whether to run detect_attack.
static int cipher_type = SSH_CIPHER_NONE;
static CipherContext send_context;
static CipherContext receive_context;
static uint32_t remote_protocol_flags = 0;
static int packet_compression = 0;
static int initialized = 0;
static int interactive_mode = 0;
// Limits only what packet_send accepts; received packets are held to PACKET_MAX_RECEIVE instead.
static uint32_t max_packet_size = 256000;
// input and output hold bytes as they travel, encrypted once a cipher is set; outgoing_packet and
// incoming_packet hold the plain text of one packet each.
static Buffer input;
static Buffer output;
static Buffer outgoing_packet;
static Buffer incoming_packet;
// Scratch space for both directions, initialised only while packet_compression is set, which is
// why packet_close frees it under that condition.
static Buffer compression_buffer;
// Borrowed from the caller of packet_set_connection and not released by packet_close, so it must
// outlive the sending of encrypted packets.
static RandomState *random_state;
static z_stream outgoing_stream;
static z_stream incoming_stream;

// Adapts packet_close to the signature fatal_add_cleanup wants. If the connection was closed
// before fatal runs, packet_close sees initialized at 0 and returns.
static void packet_close_cleanup(void *)
{
  packet_close();
}

// zlib's memory, wiped when released: the streams hold recent plaintext.
static voidpf zlib_alloc(voidpf, uInt items, uInt size)
{
  size_t n = (size_t)items * size;
  // Two words go in front of the block: the first keeps the size, which zlib does not pass to
  // zlib_free, and the pair keeps the returned address aligned. With 8-byte words, 10 items of 8
  // bytes take 96 bytes and zlib gets the address 16 bytes in.
  size_t *block = (size_t *)xmalloc(n + sizeof(size_t) * 2);
  block[0] = n;
  return block + 2;
}

static void zlib_free(voidpf, voidpf address)
{
  size_t *block = (size_t *)address - 2;
  xfree_wipe(block, block[0] + sizeof(size_t) * 2);
}

void packet_set_connection(int fd_in, int fd_out, RandomState *state)
{
  connection_in = fd_in;
  connection_out = fd_out;
  random_state = state;
  cipher_type = SSH_CIPHER_NONE;
  // Both directions start without encryption, until packet_set_encryption_key is called.
  cipher_set_key(&send_context, SSH_CIPHER_NONE, (const unsigned char *)"", 0, 1);
  cipher_set_key(&receive_context, SSH_CIPHER_NONE, (const unsigned char *)"", 0, 0);
  // The buffers are set up once per open connection; packet_close resets the flag, so a later
  // connection gets fresh ones.
  if (!initialized) {
    initialized = 1;
    buffer_init(&input);
    buffer_init(&output);
    buffer_init(&outgoing_packet);
    buffer_init(&incoming_packet);
  }
  fatal_add_cleanup(packet_close_cleanup, NULL);
  packet_set_interactive(1, 1);
}

static void set_nonblocking(int fd)
{
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    error("fcntl O_NONBLOCK: %.100s", strerror(errno));
}

void packet_set_nonblocking(void)
{
  set_nonblocking(connection_in);
  if (connection_out != connection_in)
    set_nonblocking(connection_out);
}

int packet_get_connection_in(void)
{
  return connection_in;
}

int packet_get_connection_out(void)
{
  return connection_out;
}

void packet_close(void)
{
  if (!initialized)
    return;
  initialized = 0;
  // A single descriptor must be closed only once. The shutdown ends the connection even if another
  // process still holds a copy of the socket.
  if (connection_in == connection_out) {
    shutdown(connection_out, SHUT_RDWR);
    close(connection_out);
  } else {
    close(connection_in);
    close(connection_out);
  }
  connection_in = connection_out = -1;
  buffer_free(&input);
  buffer_free(&output);
  buffer_free(&outgoing_packet);
  buffer_free(&incoming_packet);
  if (packet_compression) {
    buffer_free(&compression_buffer);
    // The totals are read before deflateEnd and inflateEnd release the streams. For incoming data,
    // total_in is the compressed side; 1000 raw bytes sent as 250 give a factor of 0.25.
    unsigned long out_in = outgoing_stream.total_in, out_out = outgoing_stream.total_out;
    unsigned long in_in = incoming_stream.total_in, in_out = incoming_stream.total_out;
    debug("compress outgoing: raw data %lu, compressed %lu, factor %.2f", out_in, out_out,
          out_in == 0 ? 0.0 : (double)out_out / out_in);
    debug("compress incoming: raw data %lu, compressed %lu, factor %.2f", in_out, in_in,
          in_out == 0 ? 0.0 : (double)in_in / in_out);
    deflateEnd(&outgoing_stream);
    inflateEnd(&incoming_stream);
    packet_compression = 0;
  }
  wipe(&send_context, sizeof(send_context));
  wipe(&receive_context, sizeof(receive_context));
  cipher_type = SSH_CIPHER_NONE;
}

void packet_set_encryption_key(const unsigned char *key, unsigned int keylen,
                               int cipher, int is_client)
{
  (void)is_client;
  // Packets already in output were encrypted by packet_send and keep the old key, while bytes
  // still waiting in input will be decrypted with the new one. Both sides therefore have to switch
  // at the same point in the exchange.
  cipher_type = cipher;
  cipher_set_key(&receive_context, cipher, key, (int)keylen, 0);
  cipher_set_key(&send_context, cipher, key, (int)keylen, 1);
}

void packet_set_protocol_flags(unsigned int flags)
{
  remote_protocol_flags = flags;
  channel_set_options((flags & SSH_PROTOFLAG_HOST_IN_FWD_OPEN) != 0);
}

unsigned int packet_get_protocol_flags(void)
{
  return remote_protocol_flags;
}

// Applies to both directions from the next packet sent or parsed; packets already queued stay as
// they are. It may be called once per connection, as packet_close clears the flag.
void packet_start_compression(int level)
{
  if (packet_compression)
    fatal("Compression already enabled.");
  debug("Enabling compression at level %d.", level);
  if (level < 1 || level > 9)
    fatal("Bad compression level %d.", level);
  buffer_init(&compression_buffer);
  memset(&outgoing_stream, 0, sizeof(outgoing_stream));
  memset(&incoming_stream, 0, sizeof(incoming_stream));
  // The allocators have to be in place before deflateInit and inflateInit, which already allocate
  // through them.
  outgoing_stream.zalloc = incoming_stream.zalloc = zlib_alloc;
  outgoing_stream.zfree = incoming_stream.zfree = zlib_free;
  if (deflateInit(&outgoing_stream, level) != Z_OK ||
      inflateInit(&incoming_stream) != Z_OK)
    fatal("packet_start_compression: zlib initialisation failed");
  packet_compression = 1;
}

void packet_set_interactive(int interactive, int keepalives)
{
  interactive_mode = interactive;
  // The mode is remembered in either case, since packet_not_very_much_data_to_write uses it, but
  // socket options are set only when one descriptor serves both directions. Failures below are
  // logged and do not end the connection.
  if (connection_in != connection_out)
    return;
  int on = keepalives ? 1 : 0;
  if (setsockopt(connection_in, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0) {
    if (keepalives)
      error("setsockopt SO_KEEPALIVE: %.100s", strerror(errno));
    else
      error("setsockopt SO_KEEPALIVE off: %.100s", strerror(errno));
  }
  int tos = interactive ? IPTOS_LOWDELAY : IPTOS_THROUGHPUT;
  if (setsockopt(connection_in, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0) {
    if (interactive)
      error("setsockopt IPTOS_LOWDELAY: %.100s", strerror(errno));
    else
      error("setsockopt IPTOS_THROUGHPUT: %.100s", strerror(errno));
  }
  int nodelay = interactive ? 1 : 0;
  if (setsockopt(connection_in, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay)) < 0)
    error("setsockopt TCP_NODELAY: %.100s", strerror(errno));
}

int packet_is_interactive(void)
{
  return interactive_mode;
}

void packet_set_max_size(unsigned int size)
{
  // Keep this above 30: packet_send subtracts 30 from it in unsigned arithmetic.
  max_packet_size = size;
}

unsigned int packet_max_size(void)
{
  return max_packet_size;
}

// Begins a new packet and drops any unsent one. The 8 zero bytes reserve room for the longest
// padding; packet_send cuts off what it does not need.
void packet_start(int type)
{
  char zeros[8] = {0};
  buffer_clear(&outgoing_packet);
  buffer_append(&outgoing_packet, zeros, 8);
  buffer_put_char(&outgoing_packet, type);
}

void packet_put_char(int value)
{
  buffer_put_char(&outgoing_packet, value);
}

void packet_put_int(uint32_t value)
{
  buffer_put_int(&outgoing_packet, value);
}

void packet_put_string(const void *data, unsigned int len)
{
  buffer_put_string(&outgoing_packet, data, len);
}

void packet_put_mp_int(const mpz_t value)
{
  buffer_put_mp_int(&outgoing_packet, value);
}

static void buffer_compress(Buffer *in, Buffer *out)
{
  if (buffer_len(in) == 0)
    return;
  // The deflate stream runs on from packet to packet, so the peer must inflate them all in the
  // order sent. The partial flush pushes out everything for this packet, so the peer need not wait
  // for the next. 5000 compressed bytes take two rounds: 4096 fill the chunk, then 904 leave room
  // and end the loop.
  unsigned char chunk[4096];
  outgoing_stream.next_in = (Bytef *)buffer_ptr(in);
  outgoing_stream.avail_in = buffer_len(in);
  do {
    outgoing_stream.next_out = chunk;
    outgoing_stream.avail_out = sizeof(chunk);
    int status = deflate(&outgoing_stream, Z_PARTIAL_FLUSH);
    switch (status) {
    case Z_OK:
      buffer_append(out, (const char *)chunk, sizeof(chunk) - outgoing_stream.avail_out);
      break;
    case Z_BUF_ERROR:
      // Output that ended exactly at a chunk boundary: nothing more to flush.
      if (outgoing_stream.avail_in == 0)
        goto done;
      fatal("buffer_compress: deflate returned Z_BUF_ERROR");
    case Z_STREAM_END:
      fatal("buffer_compress: deflate returned Z_STREAM_END");
    case Z_STREAM_ERROR:
      fatal("buffer_compress: deflate returned Z_STREAM_ERROR");
    default:
      fatal("buffer_compress: deflate returned %d", status);
    }
  } while (outgoing_stream.avail_out == 0);
done:
  wipe(chunk, sizeof(chunk));
}

// The inflated payload of one packet may not exceed what a packet can
// carry: a small compressed packet could otherwise fill the memory.
static void buffer_uncompress(Buffer *in, Buffer *out)
{
  unsigned char chunk[4096];
  incoming_stream.next_in = (Bytef *)buffer_ptr(in);
  incoming_stream.avail_in = buffer_len(in);
  for (;;) {
    incoming_stream.next_out = chunk;
    incoming_stream.avail_out = sizeof(chunk);
    int status = inflate(&incoming_stream, Z_PARTIAL_FLUSH);
    switch (status) {
    case Z_OK:
      buffer_append(out, (const char *)chunk, sizeof(chunk) - incoming_stream.avail_out);
      // Checked after each chunk, so out passes the limit by at most 4096 bytes before the
      // connection is dropped.
      if (buffer_len(out) > PACKET_MAX_RECEIVE) {
        wipe(chunk, sizeof(chunk));
        packet_disconnect("Compressed packet inflates to more than %d bytes.",
                          PACKET_MAX_RECEIVE);
      }
      break;
    // The normal way out: the input is used up and inflate has no more output to give. The stream
    // lasts as long as the connection, so Z_STREAM_END is an error.
    case Z_BUF_ERROR:
      wipe(chunk, sizeof(chunk));
      return;
    case Z_STREAM_END:
      fatal("buffer_uncompress: inflate returned Z_STREAM_END");
    case Z_DATA_ERROR:
      fatal("buffer_uncompress: inflate returned Z_DATA_ERROR");
    case Z_STREAM_ERROR:
      fatal("buffer_uncompress: inflate returned Z_STREAM_ERROR");
    case Z_MEM_ERROR:
      fatal("buffer_uncompress: inflate returned Z_MEM_ERROR");
    default:
      fatal("buffer_uncompress: inflate returned %d", status);
    }
  }
}

// Finishes the packet and queues it in output; nothing is written to the descriptor here.
void packet_send(void)
{
  if (buffer_len(&outgoing_packet) >= max_packet_size - 30)
    fatal("packet_send: sending too big a packet: size %u, limit %u.",
          buffer_len(&outgoing_packet), max_packet_size - 30);

  if (packet_compression) {
    char zeros[8] = {0};
    buffer_clear(&compression_buffer);
    // The padding space is taken off so that only type and payload are compressed, and is put back
    // in front of the compressed bytes.
    buffer_consume(&outgoing_packet, 8);
    buffer_append(&compression_buffer, zeros, 8);
    buffer_compress(&outgoing_packet, &compression_buffer);
    wipe(outgoing_packet.buf, outgoing_packet.end);
    buffer_clear(&outgoing_packet);
    buffer_append(&outgoing_packet, buffer_ptr(&compression_buffer),
                  buffer_len(&compression_buffer));
    wipe(compression_buffer.buf, compression_buffer.end);
  }

  // len counts type, payload and the 4 checksum bytes, not the padding. A type and one 32-bit
  // integer make len 9 and padding 7: one reserved byte is dropped, and 7 + 5 + 4 gives 16, a
  // multiple of 8. A len of 8 gets a full 8 bytes of padding, never 0.
  uint32_t len = buffer_len(&outgoing_packet) - 8 + 4;
  uint32_t padding = 8 - (len % 8);
  unsigned char *cp = (unsigned char *)buffer_ptr(&outgoing_packet);
  if (cipher_type != SSH_CIPHER_NONE)
    for (uint32_t i = 8 - padding; i < 8; i++)
      cp[i] = (unsigned char)random_get_byte(random_state);
  buffer_consume(&outgoing_packet, 8 - padding);

  // The checksum covers the padding too, so it is computed after the random bytes are in place.
  uint32_t checksum = crc32((const unsigned char *)buffer_ptr(&outgoing_packet),
                            buffer_len(&outgoing_packet));
  buffer_put_int(&outgoing_packet, checksum);

  // The length goes out unencrypted, since the receiver needs it to know how much to decrypt.
  buffer_put_int(&output, len);
  char *dest;
  buffer_append_space(&output, &dest, buffer_len(&outgoing_packet));
  cipher_encrypt(&send_context, (unsigned char *)dest,
                 (const unsigned char *)buffer_ptr(&outgoing_packet),
                 buffer_len(&outgoing_packet));
  // The plain packet may hold a password or a passphrase.
  wipe(buffer_ptr(&outgoing_packet), buffer_len(&outgoing_packet));
  buffer_clear(&outgoing_packet);
}

// Waits until fd is readable or writable; a signal only restarts the wait.
static void wait_for(int fd, short events)
{
  struct pollfd pfd;
  pfd.fd = fd;
  pfd.events = events;
  // poll also returns on a hangup or socket error, which the caller's next read or write then
  // reports.
  while (poll(&pfd, 1, -1) < 0 && (errno == EINTR || errno == EAGAIN))
    ;
}

// Makes one write attempt. Whatever the descriptor does not take stays at the front of output for
// the next call.
void packet_write_poll(void)
{
  unsigned int len = buffer_len(&output);
  if (len == 0)
    return;
  ssize_t n = write(connection_out, buffer_ptr(&output), len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == EWOULDBLOCK)
      return;
    fatal_severity(SYSLOG_SEVERITY_INFO, "Write failed: %.100s", strerror(errno));
  }
  if (n == 0)
    fatal_severity(SYSLOG_SEVERITY_INFO, "Write failed: %.100s", "connection closed");
  buffer_consume(&output, (unsigned int)n);
}

// Tries a write before waiting, so poll is reached only if something is left over.
void packet_write_wait(void)
{
  packet_write_poll();
  while (packet_have_data_to_write()) {
    wait_for(connection_out, POLLOUT);
    packet_write_poll();
  }
}

int packet_have_data_to_write(void)
{
  return buffer_len(&output) != 0;
}

int packet_not_very_much_data_to_write(void)
{
  // Interactive sessions stop queueing sooner, at 16384 bytes rather than 131072, so that a
  // keystroke's reply waits behind less data.
  if (interactive_mode)
    return buffer_len(&output) < 16384;
  return buffer_len(&output) < 131072;
}

// Uses the shared outgoing_packet, so it must not be called between packet_start and packet_send
// of another packet. The text is cut at 1023 characters, and the call blocks until all queued
// output is written.
void packet_send_debug(const char *fmt, ...)
{
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  packet_start(SSH_MSG_DEBUG);
  packet_put_string(buf, (unsigned int)strlen(buf));
  packet_send();
  packet_write_wait();
}

void packet_disconnect(const char *fmt, ...)
{
  static int disconnecting = 0;
  // Sending the message below could itself fail and lead back here; the second entry goes straight
  // to fatal.
  if (disconnecting)
    fatal("packet_disconnect called recursively.");
  disconnecting = 1;

  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);

  // Without an open connection there is nobody to tell, and the text is only reported locally.
  if (initialized) {
    packet_start(SSH_MSG_DISCONNECT);
    packet_put_string(buf, (unsigned int)strlen(buf));
    packet_send();
    packet_write_wait();
  }
  if (packet_disconnect_reports_debug)
    debug("%s", buf);
  channel_stop_listening();
  packet_close();
  fatal("Local: %.100s", buf);
}

// Texts from the peer go to the user's terminal and to the logs: control
// characters in them are shown as '?', so that a peer cannot send terminal
// escape sequences.
static void make_printable(char *text)
{
  // Read as unsigned, because with a signed char the bytes from 0x80 up would be negative and
  // count as below 0x20.
  for (unsigned char *cp = (unsigned char *)text; *cp; cp++)
    if (*cp < 0x20 || *cp == 0x7f)
      *cp = '?';
}

// Returns the type of the next whole packet in input, or SSH_MSG_NONE if more bytes are needed; it
// never reads the descriptor. Ignore and debug messages are dealt with here and skipped, and a
// disconnect message ends the process through fatal.
int packet_read_poll(void)
{
  for (;;) {
    // The smallest packet is 4 length bytes and one block of 8.
    if (buffer_len(&input) < 12)
      return SSH_MSG_NONE;
    uint32_t len = get_u32(buffer_ptr(&input));
    // Adds the 1 to 8 padding bytes the sender put in: len 9 gives 16, and len 8 gives 16 as well.
    // The least len is 5, a type byte and the checksum.
    uint32_t padded = (len + 8) & ~7u;
    if (len < 5 || len > PACKET_MAX_RECEIVE || padded > PACKET_MAX_RECEIVE)
      packet_disconnect("Bad packet length %u.", len);
    // Nothing has been consumed yet, so the next call starts again from the same length field.
    if (buffer_len(&input) < 4 + padded)
      return SSH_MSG_NONE;
    buffer_consume(&input, 4);

    // The caller has to read every field of a packet, or drop the rest with packet_get_all, before
    // asking for another.
    if (buffer_len(&incoming_packet) != 0)
      packet_disconnect("Junk data left to incoming packet buffer after all data processed");

    const unsigned char *cipher_text = (const unsigned char *)buffer_ptr(&input);
    if (cipher_type != SSH_CIPHER_NONE &&
        detect_attack(cipher_text, padded,
                      cipher_type == SSH_CIPHER_IDEA ? receive_context.u.idea.iv : NULL))
      packet_disconnect("crc32 compensation attack: network attack detected");

    // The previous packet's plain text (a password, a key) goes before the
    // next comes in: later packets may be shorter than it was.
    wipe(incoming_packet.buf, incoming_packet.end);
    buffer_clear(&incoming_packet);
    char *plain;
    buffer_append_space(&incoming_packet, &plain, padded);
    cipher_decrypt(&receive_context, (unsigned char *)plain, cipher_text, padded);
    buffer_consume(&input, padded);

    // Computed before the padding is removed, because it covers it. With len 9 and 16 padded
    // bytes, it runs over the first 12; 7 padding bytes then go, and of the 9 left the last 4 are
    // the stored checksum.
    uint32_t computed = crc32((const unsigned char *)buffer_ptr(&incoming_packet), padded - 4);
    buffer_consume(&incoming_packet, 8 - len % 8);
    uint32_t stored = get_u32(buffer_ptr(&incoming_packet) + buffer_len(&incoming_packet) - 4);
    if (computed != stored)
      packet_disconnect("Corrupted check bytes on input.");
    buffer_consume_end(&incoming_packet, 4);

    if (packet_compression) {
      buffer_clear(&compression_buffer);
      buffer_uncompress(&incoming_packet, &compression_buffer);
      wipe(incoming_packet.buf, incoming_packet.end);
      buffer_clear(&incoming_packet);
      buffer_append(&incoming_packet, buffer_ptr(&compression_buffer),
                    buffer_len(&compression_buffer));
      wipe(compression_buffer.buf, compression_buffer.end);
    }

    int type = buffer_get_char(&incoming_packet);
    if (type == SSH_MSG_DISCONNECT) {
      char *reason = buffer_get_string(&incoming_packet, NULL);
      make_printable(reason);
      fatal_severity(SYSLOG_SEVERITY_INFO, "%.900s", reason);
    }
    // The string is taken out even though it is unused; left in place, it would trip the junk
    // check on the next packet.
    if (type == SSH_MSG_IGNORE) {
      unsigned int n;
      xfree(buffer_get_string(&incoming_packet, &n));
      continue;
    }
    if (type == SSH_MSG_DEBUG) {
      char *text = buffer_get_string(&incoming_packet, NULL);
      make_printable(text);
      if (text[0] == '*')
        error("Remote: %.900s", text);
      else
        debug("Remote: %.900s", text);
      xfree(text);
      continue;
    }
    return type;
  }
}

int packet_read(void)
{
  // Queued output goes first: the peer may be waiting for it before it sends what is awaited here.
  packet_write_wait();
  for (;;) {
    // Parsing comes before waiting, as one read can bring in several packets and the next may
    // already be in input.
    int type = packet_read_poll();
    if (type != SSH_MSG_NONE)
      return type;
    wait_for(connection_in, POLLIN);
    char buf[8192];
    ssize_t n = read(connection_in, buf, sizeof(buf));
    if (n == 0)
      fatal_severity(SYSLOG_SEVERITY_INFO, "Connection closed by remote host.");
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == EWOULDBLOCK)
        continue;
      fatal_severity(SYSLOG_SEVERITY_INFO, "Read from socket failed: %.100s", strerror(errno));
    }
    buffer_append(&input, buf, (unsigned int)n);
  }
}

// Any other type ends the connection. Ignore, debug and disconnect messages cannot be expected
// this way, since packet_read_poll handles them itself.
void packet_read_expect(int expected_type)
{
  int type = packet_read();
  if (type != expected_type)
    packet_disconnect("Protocol error: expected packet type %d, got %d", expected_type, type);
}

// For callers that read the descriptor themselves: the bytes are only queued, and packet_read_poll
// then takes packets from them.
void packet_process_incoming(const char *data, unsigned int len)
{
  buffer_append(&input, data, len);
}

int packet_get_char(void)
{
  return buffer_get_char(&incoming_packet);
}

uint32_t packet_get_int(void)
{
  return buffer_get_int(&incoming_packet);
}

void packet_get_mp_int(mpz_t value)
{
  buffer_get_mp_int(&incoming_packet, value);
}

// The caller frees the result with xfree; length_ptr may be NULL.
char *packet_get_string(unsigned int *length_ptr)
{
  return buffer_get_string(&incoming_packet, length_ptr);
}

unsigned int packet_get_len(void)
{
  return buffer_len(&incoming_packet);
}

// Discards the unread rest of the packet, so that the next one passes the junk check in
// packet_read_poll.
void packet_get_all(void)
{
  buffer_consume(&incoming_packet, buffer_len(&incoming_packet));
}
