/* The floor of every benchmark: the least a Lambda function can cost on this machine. A static
 * program that answers every invocation with one fixed response document over one kept-alive
 * connection to the Runtime API (AWS_LAMBDA_RUNTIME_API), doing nothing else. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

/* The same document the posts function gives for GET /ping. */
static const char kDocument[] =
    "{\"statusCode\":200,\"headers\":null,\"multiValueHeaders\":{\"Content-Type\":"
    "[\"application/json; charset=utf-8\"]},\"body\":\"{\\\"message\\\":\\\"pong\\\"}\"}";

static char host[256];
static char port[16];
static int fd = -1;

/* Bytes read from the connection and not consumed yet. */
static char buf[1 << 16];
static size_t buf_len;

static void Die(const char* what) {
  fprintf(stderr, "floor: %s: %s\n", what, errno != 0 ? strerror(errno) : "protocol error");
  exit(1);
}

/* The Runtime API address is a numeric loopback address (or "localhost"): no name service, which a
 * static program could not load anyway. */
static void Connect(void) {
  struct sockaddr_storage addr = {0};
  socklen_t len;
  struct sockaddr_in* v4 = (struct sockaddr_in*)&addr;
  struct sockaddr_in6* v6 = (struct sockaddr_in6*)&addr;
  const char* name = strcmp(host, "localhost") == 0 ? "127.0.0.1" : host;
  if (inet_pton(AF_INET, name, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons((unsigned short)atoi(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, name, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons((unsigned short)atoi(port));
    len = sizeof *v6;
  } else {
    errno = 0;
    Die("the Runtime API address is not a numeric address");
  }
  fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, len) != 0) Die("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  buf_len = 0;
}

static void WriteAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Die("write");
    p += w;
    n -= (size_t)w;
  }
}

/* Reads until `buf` holds `n` bytes; returns 0 when the peer closed first. */
static int Fill(size_t n) {
  if (n > sizeof buf) Die("response too large");
  while (buf_len < n) {
    ssize_t r = read(fd, buf + buf_len, sizeof buf - buf_len);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Die("read");
    if (r == 0) return 0;
    buf_len += (size_t)r;
  }
  return 1;
}

/* Reads one response framed by Content-Length. Copies the request id header into `id` when
 * given. Returns the status, or 0 when the connection closed before a response began. */
static int ReadResponse(char* id, size_t id_size) {
  char* end;
  for (;;) {
    end = memmem(buf, buf_len, "\r\n\r\n", 4);
    if (end != NULL) break;
    size_t had = buf_len;
    if (!Fill(buf_len + 1)) {
      if (had == 0) return 0;
      Die("connection closed in a response");
    }
  }
  size_t head_len = (size_t)(end - buf) + 4;
  int status = 0;
  if (sscanf(buf, "HTTP/1.%*d %d", &status) != 1) Die("status line");
  size_t body_len = 0;
  for (char* line = strstr(buf, "\r\n") + 2; line < end; line = strstr(line, "\r\n") + 2) {
    char* colon = memchr(line, ':', (size_t)(end - line));
    if (colon == NULL) continue;
    char* value = colon + 1;
    while (*value == ' ') value++;
    size_t name_len = (size_t)(colon - line);
    if (name_len == 14 && strncasecmp(line, "Content-Length", 14) == 0) {
      body_len = strtoul(value, NULL, 10);
    } else if (name_len == 17 && strncasecmp(line, "Transfer-Encoding", 17) == 0) {
      errno = 0;
      Die("chunked responses are not expected from the Runtime API");
    } else if (id != NULL && name_len == 29 &&
               strncasecmp(line, "Lambda-Runtime-Aws-Request-Id", 29) == 0) {
      size_t n = strcspn(value, "\r");
      if (n >= id_size) Die("request id too long");
      memcpy(id, value, n);
      id[n] = '\0';
    }
  }
  if (!Fill(head_len + body_len)) Die("connection closed in a body");
  buf_len -= head_len + body_len;
  memmove(buf, buf + head_len + body_len, buf_len);
  return status;
}

int main(void) {
  const char* api = getenv("AWS_LAMBDA_RUNTIME_API");
  const char* colon = api != NULL ? strrchr(api, ':') : NULL;
  if (colon == NULL || (size_t)(colon - api) >= sizeof host || strlen(colon + 1) >= sizeof port) {
    fprintf(stderr, "floor: AWS_LAMBDA_RUNTIME_API must be host:port\n");
    return 1;
  }
  /* "[::1]:9001" names an IPv6 address in brackets. */
  if (api[0] == '[' && colon > api + 1 && colon[-1] == ']') {
    memcpy(host, api + 1, (size_t)(colon - api) - 2);
  } else {
    memcpy(host, api, (size_t)(colon - api));
  }
  strcpy(port, colon + 1);
  Connect();

  char next[512], post[1024], id[256];
  int next_len = snprintf(next, sizeof next,
                          "GET /2018-06-01/runtime/invocation/next HTTP/1.1\r\nHost: %s\r\n"
                          "User-Agent: floor/1\r\n\r\n",
                          api);
  for (;;) {
    WriteAll(next, (size_t)next_len);
    id[0] = '\0';
    int status = ReadResponse(id, sizeof id);
    if (status == 0) { /* a kept-alive connection the server closed: once more, anew */
      close(fd);
      Connect();
      continue;
    }
    if (status != 200 || id[0] == '\0') {
      errno = 0;
      Die("next invocation");
    }
    int post_len = snprintf(post, sizeof post,
                            "POST /2018-06-01/runtime/invocation/%s/response HTTP/1.1\r\n"
                            "Host: %s\r\nUser-Agent: floor/1\r\nContent-Type: application/json\r\n"
                            "Content-Length: %zu\r\n\r\n%s",
                            id, api, sizeof kDocument - 1, kDocument);
    if (post_len < 0 || (size_t)post_len >= sizeof post) Die("request id too long");
    WriteAll(post, (size_t)post_len);
    status = ReadResponse(NULL, 0);
    if (status != 202) {
      errno = 0;
      Die("post response");
    }
  }
}
