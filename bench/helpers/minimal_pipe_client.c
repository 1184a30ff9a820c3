/* The least a command-line client of the engine can do: connect to the command pipe's socket,
   send one line, end. The client benchmark times it beside veldrune-agent, as the floor of a
   client call. Usage: minimal_pipe_client SOCKET_PATH LINE */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(argv[1]) >= sizeof address.sun_path) return 2;
  strcpy(address.sun_path, argv[1]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  size_t length = strlen(argv[2]);
  argv[2][length] = '\n'; /* the terminating zero becomes the line's end */
  return write(fd, argv[2], length + 1) == (ssize_t)(length + 1) ? 0 : 1;
}
