/* The many-children job with libuv: one loop, uv_spawn with a pipe per
 * child, each capture grown as it arrives. Prints the seconds it took. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <uv.h>

/* One uv_run drives all the children: on_alloc offers space at the end of a child's capture,
   on_read advances its length, and the end of the pipe adds that length to the total. The handles
   live inside the array elements and libuv keeps their addresses, so the array must not move while
   the loop runs. */
struct child {
  uv_process_t process;
  uv_pipe_t out;
  char* data;
  size_t len, cap;
  int open;
};

static size_t total;
static char scratch[65536];

static void on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
  struct child* c = h->data;
  (void)suggested;
  /* Keeps room for a full 65536-byte read: with cap 65536 and len 1 only 65535 bytes are free, so
     cap doubles to 131072. */
  if (c->cap - c->len < 65536) {
    c->cap = c->cap ? c->cap * 2 : 65536;
    c->data = realloc(c->data, c->cap);
  }
  *buf = uv_buf_init(c->data ? c->data + c->len : scratch, 65536);
}

static void on_close(uv_handle_t* h) { (void)h; }

static void on_read(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
  struct child* c = s->data;
  (void)buf;
  if (n > 0) {
    c->len += (size_t)n;
  } else if (n < 0) {
    /* Negative means end of file or an error; zero only means nothing to read yet, so the pipe
       stays open. */
    total += c->len;
    uv_close((uv_handle_t*)s, on_close);
  }
}

static void on_exit_cb(uv_process_t* p, int64_t status, int sig) {
  (void)status;
  (void)sig;
  /* Exit can come before the pipe is drained, so only the process handle is closed here; uv_run
     returns once both handles are closed. */
  uv_close((uv_handle_t*)p, on_close);
}

int main(int argc, char** argv) {
  const char* writer = argv[1];
  int n = atoi(argv[2]);
  char* size = argv[3];
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  uv_loop_t* loop = uv_default_loop();
  struct child* children = calloc((size_t)n, sizeof *children);
  char* args[] = {(char*)writer, size, "0", NULL};
  for (int i = 0; i < n; ++i) {
    struct child* c = &children[i];
    uv_pipe_init(loop, &c->out, 0);
    c->out.data = c;
    uv_stdio_container_t stdio[3];
    stdio[0].flags = UV_IGNORE;
    /* The flag is seen from the child's side: it writes, the parent reads. */
    stdio[1].flags = UV_CREATE_PIPE | UV_WRITABLE_PIPE;
    stdio[1].data.stream = (uv_stream_t*)&c->out;
    stdio[2].flags = UV_INHERIT_FD;
    stdio[2].data.fd = 2;
    uv_process_options_t o;
    memset(&o, 0, sizeof o);
    o.file = writer;
    o.args = args;
    o.exit_cb = on_exit_cb;
    o.stdio = stdio;
    o.stdio_count = 3;
    if (uv_spawn(loop, &c->process, &o) != 0) return 1;
    uv_read_start((uv_stream_t*)&c->out, on_alloc, on_read);
  }
  uv_run(loop, UV_RUN_DEFAULT);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (total != (size_t)n * strtoull(size, NULL, 10)) {
    fprintf(stderr, "short\n");
    return 1;
  }
  printf("%.6f\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
  return 0;
}
