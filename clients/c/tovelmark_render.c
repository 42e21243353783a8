/*
 * Renders a document through a running tovelmark daemon, with nothing but
 * POSIX sockets: an example of the frame protocol for programs in C.
 *
 *   tovelmark_render --socket PATH [options] < page.tovel > page.html
 *   tovelmark_render --port PORT [--host HOST] [options] < page.tovel
 *
 * Options: --op render|ping|version (default render), --links JSON (a link
 * map for this render, such as '{"Home":"/index.html"}').
 *
 * The payload of the reply goes to standard output. Exit code: the reply's
 * status (0 rendered, 1 rendered but the document has errors); 2 when the
 * daemon refused the request (its message goes to standard error); 3 when
 * the daemon could not be reached or its reply was not a frame.
 *
 * Request frame:  "TM01", header length (u32, big-endian), JSON header,
 *                 body length (u32), body.
 * Response frame: "TM01", status (u32), payload length (u32), payload.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#define MAX_BODY 16777216u
#define TIMEOUT_SECONDS 30

static int fail(const char* message) {
  fprintf(stderr, "tovelmark_render: %s\n", message);
  return 3;
}

static void put_u32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

static uint32_t get_u32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static int send_all(int fd, const void* data, size_t n) {
  const char* p = data;
  while (n > 0) {
    ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return -1;
    p += sent;
    n -= (size_t)sent;
  }
  return 0;
}

static int recv_all(int fd, void* data, size_t n) {
  char* p = data;
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return -1;
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

static int connect_unix(const char* path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) return -1;
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0 && connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

static int connect_tcp(const char* host, const char* port) {
  struct addrinfo hints, *found, *a;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
  int fd = -1;
  for (a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

/* Standard input, whole; NULL when it is larger than a frame may carry. */
static char* read_input(size_t* length) {
  size_t capacity = 65536, n = 0;
  char* data = malloc(capacity);
  size_t got;
  while (data && (got = fread(data + n, 1, capacity - n, stdin)) > 0) {
    n += got;
    if (n > MAX_BODY) {
      free(data);
      return NULL;
    }
    if (n == capacity) {
      char* grown = realloc(data, capacity *= 2);
      if (!grown) free(data);
      data = grown;
    }
  }
  *length = n;
  return data;
}

int main(int argc, char** argv) {
  const char *socket_path = NULL, *host = "127.0.0.1", *port = NULL, *op = "render", *links = NULL;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--socket") == 0)
      socket_path = argv[i + 1];
    else if (strcmp(argv[i], "--port") == 0)
      port = argv[i + 1];
    else if (strcmp(argv[i], "--host") == 0)
      host = argv[i + 1];
    else if (strcmp(argv[i], "--op") == 0)
      op = argv[i + 1];
    else if (strcmp(argv[i], "--links") == 0)
      links = argv[i + 1];
    else
      break;
  }
  if ((argc - 1) % 2 != 0 || (!socket_path && !port)) {
    fprintf(stderr, "usage: tovelmark_render (--socket PATH | --port PORT [--host HOST]) [--op OP] [--links JSON]\n");
    return 3;
  }

  /* The header: {"op":"<op>"} or {"op":"<op>","links":<links>}. The op is
     one of three plain words, so it needs no escaping. */
  if (strcmp(op, "render") != 0 && strcmp(op, "ping") != 0 && strcmp(op, "version") != 0)
    return fail("--op is render, ping or version");
  size_t header_length = strlen(op) + 9 + (links ? strlen(links) + 9 : 0);
  size_t body_length = 0;
  char* header = malloc(header_length + 1);
  char* body = strcmp(op, "render") == 0 ? read_input(&body_length) : calloc(1, 1);
  char* payload = NULL;
  int fd = -1, result = 3;
  if (!header || !body) {
    result = fail("the input is larger than 16 MiB, or there is no memory for it");
    goto done;
  }
  if (links)
    snprintf(header, header_length + 1, "{\"op\":\"%s\",\"links\":%s}", op, links);
  else
    snprintf(header, header_length + 1, "{\"op\":\"%s\"}", op);

  fd = socket_path ? connect_unix(socket_path) : connect_tcp(host, port);
  if (fd < 0) {
    result = fail("cannot connect to the daemon");
    goto done;
  }
  /* A daemon that stops answering must not hang us for ever. */
  struct timeval timeout = {TIMEOUT_SECONDS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  unsigned char head[8], length[4];
  memcpy(head, "TM01", 4);
  put_u32(head + 4, (uint32_t)header_length);
  put_u32(length, (uint32_t)body_length);
  if (send_all(fd, head, 8) != 0 || send_all(fd, header, header_length) != 0 || send_all(fd, length, 4) != 0 ||
      send_all(fd, body, body_length) != 0) {
    result = fail("the request could not be sent");
    goto done;
  }

  unsigned char reply[12];
  if (recv_all(fd, reply, sizeof reply) != 0 || memcmp(reply, "TM01", 4) != 0) {
    result = fail("the reply is not a frame");
    goto done;
  }
  uint32_t status = get_u32(reply + 4), payload_length = get_u32(reply + 8);
  payload = malloc((size_t)payload_length + 1);
  if (!payload || recv_all(fd, payload, payload_length) != 0) {
    result = fail("the reply was cut short");
    goto done;
  }
  if (status == 2) {
    fprintf(stderr, "tovelmark_render: %.*s\n", (int)payload_length, payload);
    result = 2;
  } else {
    fwrite(payload, 1, payload_length, stdout);
    result = status <= 1 ? (int)status : 3;
  }

done:
  if (fd >= 0) close(fd);
  free(header);
  free(body);
  free(payload);
  return result;
}
