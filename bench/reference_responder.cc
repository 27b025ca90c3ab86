// The least a line-at-a-time responder can do: read a line, answer it with
// one write of a fixed size. The round-trip benchmark measures dovrel
// against it.
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

int main(int argc, char **argv) {
  size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2;
  std::string reply(size < 2 ? 2 : size, 'x');
  reply.replace(reply.size() - 2, 2, "> ");
  if (write(STDOUT_FILENO, "> ", 2) != 2)
    return 1;
  char buf[65536];
  ssize_t n;
  while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0)
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] == '\n' &&
          write(STDOUT_FILENO, reply.data(), reply.size()) < 0)
        return 1;
  return 0;
}
