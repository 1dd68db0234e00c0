// The anchor of command_answer_bench as a program of its own: connects to
// the socket named by its argument, sends a request line, reads until the
// answer's line feed and writes the answer to standard output. Only libc, so
// it starts as fast as a program can.
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) return 2;
  static const char request[] = "{\"method\":\"status\",\"params\":[]}\n";
  if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof request - 1))
    return 2;
  static char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return 2;
    const char* end = (const char*)memchr(buffer, '\n', (size_t)n);
    const size_t length = end ? (size_t)(end - buffer) + 1 : (size_t)n;
    for (size_t done = 0; done < length;) {
      const ssize_t w = write(STDOUT_FILENO, buffer + done, length - done);
      if (w <= 0) return 1;
      done += (size_t)w;
    }
    if (end) return 0;
  }
}
