/* Drives the hub through its C header alone: start, a real drover-bridge held on a
   permission request, the answer, and a Stop event. Arguments: the drover-bridge path and
   the folder of Claude Code's permission-request hook payloads. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vireo_drover.h"

/* The session id that the checks look for in snapshots and use as the key when resolving the held
   permission. */
#define SESSION "5ff30716-21b8-4b47-a703-423c2f58d42b"

/* The mutex guards last_snapshot, because the callback may write it while main polls it in saw(). */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char last_snapshot[65536];
static int second_callback_calls;

static void on_sessions(const char* snapshot) {
  pthread_mutex_lock(&lock);
  /* Copying at most size minus one bytes leaves the final byte at its static zero, so the buffer
     stays terminated. A longer snapshot is cut off. */
  strncpy(last_snapshot, snapshot, sizeof last_snapshot - 1);
  pthread_mutex_unlock(&lock);
}

static void other_callback(const char* snapshot) {
  (void)snapshot;
  /* Counts the calls, which main requires to stay at zero. This shows that the second start did
     not replace the first start's callback. */
  second_callback_calls++;
}

static int fail(const char* what) {
  fprintf(stderr, "c_interface: %s\n", what);
  return 1;
}

/* Waits up to 10 s for the callback to have seen a snapshot holding `text`. */
static int saw(const char* text) {
  /* 1000 polls at 10 ms each give the 10 s limit. */
  for (int i = 0; i < 1000; ++i) {
    pthread_mutex_lock(&lock);
    int found = strstr(last_snapshot, text) != NULL;
    pthread_mutex_unlock(&lock);
    if (found) return 1;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  return 0;
}

/* memset leaves sin_port at 0, so bind lets the kernel choose a loopback port, which is read back
   and released. Another process could take it before the hub binds. */
static unsigned short free_port(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (struct sockaddr*)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

/* Starts the bridge with a payload file on standard input; *out_fd reads its output. */
static pid_t run_bridge(const char* bridge, const char* payload, int* out_fd) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  /* In the child, the payload file becomes standard input and the pipe's write end becomes
     standard output. If execl fails, exit code 127 makes finish() report a nonzero status. */
  if (pid == 0) {
    int in = open(payload, O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    close(out[0]);
    execl(bridge, bridge, "--source", "claude-code", (char*)NULL);
    _exit(127);
  }
  /* The parent closes its copy of the write end, so read() sees end of file once the bridge exits. */
  close(out[1]);
  *out_fd = out[0];
  return pid;
}

static int finish(pid_t pid, int fd, char* buf, size_t size) {
  size_t used = 0;
  ssize_t n;
  while (used + 1 < size && (n = read(fd, buf + used, size - 1 - used)) > 0) used += (size_t)n;
  buf[used] = '\0';
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  /* Returns the bridge's exit code, or -1 if it did not exit normally. */
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: c_interface BRIDGE HOOKS_DIR");
  char dir[] = "/tmp/drover-c-XXXXXX";
  if (!mkdtemp(dir)) return fail("mkdtemp");
  char sock[256];
  snprintf(sock, sizeof sock, "%s/hub.sock", dir);
  char port_text[16];
  unsigned short port = free_port();
  snprintf(port_text, sizeof port_text, "%u", port);
  /* Both settings are set before any fork, so every bridge started later inherits the hub's socket
     path and port. */
  setenv("DROVER_HOOK_SOCKET", sock, 1);
  setenv("DROVER_HOOK_PORT", port_text, 1);

  /* Before a start, resolving returns -1 and the snapshot is an empty session list.
     vireo_drover_free_string is also called with NULL here. */
  if (vireo_drover_resolve_permission(NULL, NULL) != -1) return fail("resolve before start");
  char* empty = vireo_drover_snapshot_sessions();
  if (strcmp(empty, "{\"sessions\":[]}") != 0) return fail("snapshot before start");
  vireo_drover_free_string(empty);
  vireo_drover_free_string(NULL);

  if (vireo_drover_start_hook_server(sock, port, on_sessions) != 0) return fail("start");
  /* A second start with another socket and callback still returns 0. The end of main checks that
     its callback is never used. */
  if (vireo_drover_start_hook_server("/tmp/elsewhere.sock", 1, other_callback) != 0) return fail("second start");
  /* After the start, a null key gives -2 where it gave -1 before. */
  if (vireo_drover_resolve_permission(NULL, "{}") != -2) return fail("null key after start");

  char payload[1024];
  snprintf(payload, sizeof payload, "%s/004-PermissionRequest.json", argv[2]);
  int out_fd = -1;
  pid_t bridge = run_bridge(argv[1], payload, &out_fd);
  if (bridge < 0) return fail("fork");
  /* The bridge stays blocked until a decision arrives, and meanwhile the hub reports the session
     as waiting_approval through the callback. */
  if (!saw("\"phase\":\"waiting_approval\"")) return fail("callback never saw waiting_approval");
  char* snap = vireo_drover_snapshot_sessions();
  int held = strstr(snap, "\"pendingPermission\":{") != NULL && strstr(snap, SESSION) != NULL;
  vireo_drover_free_string(snap);
  if (!held) return fail("snapshot lacks the pending permission");

  /* The allow decision releases the held bridge, which must print exactly the hookSpecificOutput
     line and exit with 0. */
  if (vireo_drover_resolve_permission(SESSION, "{\"decision\":\"allow\"}") != 0) return fail("resolve");
  char printed[4096];
  if (finish(bridge, out_fd, printed, sizeof printed) != 0) return fail("bridge exit status");
  if (strcmp(printed,
             "{\"hookSpecificOutput\":{\"decision\":{\"behavior\":\"allow\"},\"hookEventName\":\"PermissionRequest\"}}\n") !=
      0) {
    fprintf(stderr, "printed: %s\n", printed);
    return fail("bridge output");
  }
  /* With the request already answered, resolving the same session again gives -3. */
  if (vireo_drover_resolve_permission(SESSION, "{\"decision\":\"allow\"}") != -3) return fail("second resolve");

  snprintf(payload, sizeof payload, "%s/008-Stop.json", argv[2]);
  bridge = run_bridge(argv[1], payload, &out_fd);
  /* A Stop payload makes the bridge print nothing and exit with 0, and the session then goes back
     to ready. */
  if (finish(bridge, out_fd, printed, sizeof printed) != 0 || printed[0] != '\0') return fail("Stop through bridge");
  if (!saw("\"phase\":\"ready\"")) return fail("callback never saw ready");
  if (second_callback_calls != 0) return fail("the second start's callback was called");

  unlink(sock);
  rmdir(dir);
  return 0;
}
